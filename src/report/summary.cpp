#include "report/summary.hpp"

#include "report/whole_file.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <cmath>

#include <cstdio>
#include <cstdlib>

#include <sys/utsname.h>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace brindel {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// UTC with milliseconds, always three digits, so every summary's times have
// one shape: 2025-01-31T13:05:09.042Z.
std::string rfc3339_ms(ReportTime t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// Length in bytes of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto tail = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xbf) {
        return i < s.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char b = byte(0);
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) return tail(1) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        const unsigned char low = b == 0xe0 ? 0xa0 : 0x80;   // no overlong forms
        const unsigned char high = b == 0xed ? 0x9f : 0xbf;  // no surrogates
        return tail(1, low, high) && tail(2) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        const unsigned char low = b == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = b == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
        return tail(1, low, high) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// Settings come from the command line, whose bytes need not be UTF-8; each
// byte that is not part of a well-formed sequence becomes U+FFFD so that the
// document stays valid JSON.
void string(Writer& w, std::string_view s) {
    std::string clean;
    clean.reserve(s.size());
    while (!s.empty()) {
        const std::size_t n = utf8_sequence(s);
        if (n == 0) {
            clean += "\xef\xbf\xbd";
            s.remove_prefix(1);
        } else {
            clean.append(s.data(), n);
            s.remove_prefix(n);
        }
    }
    w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

void key(Writer& w, const char* name) { w.Key(name); }

void member(Writer& w, const char* name, std::uint64_t value) {
    w.Key(name);
    w.Uint64(value);
}

void member(Writer& w, std::string_view name, std::uint64_t value) {
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w.Uint64(value);
}

void member(Writer& w, const char* name, std::string_view value) {
    w.Key(name);
    string(w, value);
}

void microseconds(Writer& w, const char* name, std::uint64_t ns) {
    w.Key(name);
    w.Double(static_cast<double>(ns) / 1000.0);
}

void value(Writer& w, const SettingValue& v) {
    struct Visitor {
        Writer& w;
        void operator()(std::nullptr_t) const { w.Null(); }
        void operator()(bool b) const { w.Bool(b); }
        void operator()(std::int64_t n) const { w.Int64(n); }
        void operator()(std::uint64_t n) const { w.Uint64(n); }
        void operator()(double d) const {
            if (std::isfinite(d))
                w.Double(d);
            else
                w.Null();
        }
        void operator()(const std::string& s) const { string(w, s); }
        void operator()(const std::vector<std::string>& list) const {
            w.StartArray();
            for (const std::string& s : list) string(w, s);
            w.EndArray();
        }
    };
    std::visit(Visitor{w}, v);
}

// role, version, started, ended, duration_s and settings: the opening both roles share.
void run_members(Writer& w, std::string_view role, const RunInfo& run) {
    using namespace std::chrono;
    member(w, "role", role);
    member(w, "version", run.version);
    member(w, "started", rfc3339_ms(run.started));
    member(w, "ended", rfc3339_ms(run.ended));
    const auto length = run.ended > run.started ? round<milliseconds>(run.ended - run.started) : milliseconds(0);
    key(w, "duration_s");
    w.Double(static_cast<double>(length.count()) / 1000.0);
    key(w, "settings");
    w.StartObject();
    for (const Setting& s : run.settings) {
        w.Key(s.key.data(), static_cast<rapidjson::SizeType>(s.key.size()));
        value(w, s.value);
    }
    w.EndObject();
}

// engine, worker_threads, kernel and host: what closes both roles' documents.
void platform_members(Writer& w, const RunInfo& run) {
    if (!run.platform) return;
    member(w, "engine", run.platform->engine);
    member(w, "worker_threads", run.platform->worker_threads);
    member(w, "kernel", run.platform->kernel);
    member(w, "host", run.platform->host);
}

// The "totals" object with the counts its field table places there, then
// the counts that stand on their own, both in the table's order.
template <class Field, std::size_t N>
void totals_members(Writer& w, const typename Field::Report& totals, const std::array<Field, N>& fields) {
    key(w, "totals");
    w.StartObject();
    for (const Field& f : fields) {
        if (f.summary == SummaryPlace::Totals) member(w, f.name, totals.*f.number);
    }
    w.EndObject();
    for (const Field& f : fields) {
        if (f.summary == SummaryPlace::Own) member(w, f.name, totals.*f.number);
    }
}

// The "capacity" object: the search, its steps, and what it found.
void capacity_members(Writer& w, const CapacityResult& c, const std::string& bound) {
    key(w, "capacity");
    w.StartObject();
    member(w, "search", to_string(c.kind));
    member(w, "steps", c.steps);
    member(w, "sessions", c.sessions);
    key(w, "knee");
    w.Bool(c.knee);
    member(w, "first_failure", to_string(c.first_failure));
    if (c.kind == CapacityKind::Flows) {
        member(w, "flows_held", c.flows_held);
        member(w, "flows_low", c.flows_low);
        member(w, "flows_high", c.flows_high);
        member(w, "step_flows", c.step_flows);
    } else {
        key(w, "rate_held");
        w.Double(c.rate_held);
        key(w, "rate_low");
        w.Double(c.rate_low);
        key(w, "rate_high");
        w.Double(c.rate_high);
    }
    if (!c.knee) member(w, "walker_bound", bound);
    w.EndObject();
}

std::string finish(rapidjson::StringBuffer& buffer) {
    std::string text(buffer.GetString(), buffer.GetSize());
    text.push_back('\n');
    return text;
}

void optional_bool(Writer& w, const char* name, const std::optional<bool>& value) {
    key(w, name);
    if (value) {
        w.Bool(*value);
    } else {
        w.Null();
    }
}

// The "nat_check" member: what the check found, then what it did and saw.
void nat_check_member(Writer& w, const NatCheck& check) {
    const NatFindings findings = judge_nat(check);
    key(w, "nat_check");
    w.StartObject();
    optional_bool(w, "nat", findings.nat);
    key(w, "external_addresses");
    w.StartArray();
    for (const std::string& address : findings.external_addresses) string(w, address);
    w.EndArray();
    optional_bool(w, "ports_preserved", findings.ports_preserved);
    member(w, "mapping", to_string(findings.mapping));
    member(w, "sockets", check.sockets);
    key(w, "ports");
    w.StartArray();
    for (const std::uint16_t port : check.ports) w.Uint(port);
    w.EndArray();
    member(w, "requests", check.requests);
    member(w, "replies", check.replies);
    key(w, "observations");
    w.StartArray();
    for (const NatObservation& o : check.observations) {
        w.StartObject();
        member(w, "socket", o.socket);
        member(w, "local", o.local.text());
        member(w, "port", o.destination_port);
        member(w, "seen", o.seen.text());
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

// A port's "direction" member, when it was asked about.
void direction_member(Writer& w, const DirectionReport& report, std::uint16_t port) {
    const auto it = std::lower_bound(report.ports.begin(), report.ports.end(), port,
                                     [](const PortDirection& p, std::uint16_t n) { return p.port < n; });
    if (it == report.ports.end() || it->port != port) return;
    key(w, "direction");
    w.StartObject();
    member(w, "where", it->where);
    key(w, "bouncer_received");
    if (it->counts && it->counts->counted) {
        w.Uint(it->counts->received);
    } else {
        w.Null();
    }
    key(w, "bouncer_local_drops");
    if (it->counts && it->counts->counted) {
        w.Uint(it->counts->local_drops);
    } else {
        w.Null();
    }
    w.EndObject();
}

void seconds_member(Writer& w, const char* name, std::optional<std::chrono::milliseconds> value) {
    key(w, name);
    if (value) {
        w.Double(static_cast<double>(value->count()) / 1000.0);
    } else {
        w.Null();
    }
}

// The "filtering" member: what the check found, then what it did and saw.
void filtering_member(Writer& w, const FilteringCheck& check) {
    key(w, "filtering");
    w.StartObject();
    member(w, "behaviour", to_string(judge_filtering(check)));
    member(w, "sent_to", check.sent_to);
    key(w, "reply_port");
    if (check.reply_port != 0) {
        w.Uint(check.reply_port);
    } else {
        w.Null();
    }
    key(w, "same_port_reply");
    w.Bool(check.same_port_reply);
    key(w, "other_port_reply");
    w.Bool(check.other_port_reply);
    member(w, "requests", check.requests);
    member(w, "replies", check.replies);
    w.EndObject();
}

// The "state_timeout" member: each kind's bracket, then how it was measured.
void state_timeout_member(Writer& w, const StateTimeout& m) {
    key(w, "state_timeout");
    w.StartObject();
    for (const FlowKind kind : flow_kinds) {
        const StateBracket& b = m.of(kind);
        const std::string name(to_string(kind));
        w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        w.StartObject();
        const auto gone = gone_by(m, kind);
        seconds_member(w, "kept_s", b.flows() > 0 ? std::optional(b.kept()) : std::nullopt);
        seconds_member(w, "gone_s", gone);
        seconds_member(w, "resolution_s", gone ? std::optional(resolution_at(*gone)) : std::nullopt);
        member(w, "flows", b.flows());
        member(w, "contradicted", b.contradicted());
        w.EndObject();
    }
    seconds_member(w, "longest_s", m.longest);
    member(w, "rounds", std::uint64_t{m.rounds});
    microseconds(w, "round_trip_us", static_cast<std::uint64_t>(m.round_trip.count()) * 1000);
    member(w, "void_flows", m.void_flows);
    key(w, "cut_short");
    w.Bool(m.cut_short);
    w.EndObject();
}

}  // namespace

Platform this_platform(std::string_view engine, std::uint64_t worker_threads) {
    Platform p{std::string(engine), worker_threads, {}, {}};
    utsname names{};
    if (::uname(&names) == 0) {
        p.kernel = names.release;
        p.host = names.nodename;
    }
    return p;
}

std::string format_walker_summary(const WalkerSummary& s) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    run_members(w, "walker", s.run);
    WalkerReport totals = s.totals;
    totals.local_drops = s.local_drops;
    totals_members(w, totals, walker_fields);
    key(w, "rtt_us");
    w.StartObject();
    microseconds(w, "p50", s.rtt.p50_ns);
    microseconds(w, "p90", s.rtt.p90_ns);
    microseconds(w, "p99", s.rtt.p99_ns);
    microseconds(w, "p999", s.rtt.p999_ns);
    microseconds(w, "max", s.rtt.max_ns);
    member(w, "count", s.rtt.count);
    w.EndObject();
    key(w, "ports");
    w.StartArray();
    for (const PortOutcome& p : s.ports) {
        w.StartObject();
        member(w, "port", p.port);
        member(w, "sent", p.sent);
        member(w, "rcvd", p.rcvd);
        member(w, "lost", p.lost);
        member(w, "unreachable", p.unreachable);
        member(w, "verdict", to_string(classify_port(p)));
        key(w, "rtt_us");
        w.StartObject();
        microseconds(w, "p50", p.rtt.p50_ns);
        microseconds(w, "p99", p.rtt.p99_ns);
        microseconds(w, "max", p.rtt.max_ns);
        member(w, "count", p.rtt.count);
        w.EndObject();
        if (p.icmp && p.unreachable > 0) {
            key(w, "icmp");
            w.StartObject();
            member(w, "type", p.icmp->type);
            member(w, "code", p.icmp->code);
            member(w, "kind", to_string(p.icmp->kind()));
            member(w, "from", p.icmp->offender_text());
            w.EndObject();
        }
        member(w, "flows_attempted", p.flows_attempted);
        member(w, "flows_answered", p.flows_answered);
        member(w, "flows_never_answered", p.flows_never_answered());
        if (s.loss_direction) direction_member(w, *s.loss_direction, p.port);
        if (p.bouncer_port) member(w, "bouncer_port", std::uint64_t{*p.bouncer_port});
        w.EndObject();
    }
    w.EndArray();
    if (s.expectation_failures) {
        key(w, "expectations");
        w.StartObject();
        key(w, "passed");
        w.Bool(s.expectation_failures->empty());
        key(w, "failures");
        w.StartArray();
        for (const std::string& line : *s.expectation_failures) string(w, line);
        w.EndArray();
        w.EndObject();
    }
    platform_members(w, s.run);
    if (s.icmp_short_quotes > 0) member(w, "icmp_short_quotes", s.icmp_short_quotes);
    key(w, "extension_version");
    if (s.extension_version) {
        w.Uint(*s.extension_version);
    } else {
        w.Null();
    }
    if (s.nat_check) nat_check_member(w, *s.nat_check);
    if (s.loss_direction) {
        key(w, "loss_direction");
        w.StartObject();
        key(w, "asked_through");
        if (s.loss_direction->through) {
            w.Uint(*s.loss_direction->through);
        } else {
            w.Null();
        }
        member(w, "queries", s.loss_direction->queries);
        member(w, "replies", s.loss_direction->replies);
        w.EndObject();
    }
    if (s.capacity) capacity_members(w, *s.capacity, s.capacity_bound);
    if (s.filtering) filtering_member(w, *s.filtering);
    if (s.state_timeout) state_timeout_member(w, *s.state_timeout);
    w.EndObject();
    return finish(buffer);
}

std::string format_bouncer_summary(const BouncerSummary& s) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    run_members(w, "bouncer", s.run);
    BouncerReport totals = s.totals;
    totals.loop_dropped = s.loop_dropped;
    totals.local_drops = s.local_drops;
    totals_members(w, totals, bouncer_fields);
    key(w, "ports");
    w.StartArray();
    for (const BouncerPortTotals& p : s.ports) {
        w.StartObject();
        member(w, "port", p.port);
        member(w, "rcvd", p.rcvd);
        member(w, "sent", p.sent);
        member(w, "invalid_key", p.invalid_key);
        member(w, "decode_error", p.decode_error);
        w.EndObject();
    }
    w.EndArray();
    platform_members(w, s.run);
    w.EndObject();
    return finish(buffer);
}

std::optional<std::string> check_summary_path(const std::string& path) {
    return check_whole_file_path(path, "summary");
}

std::optional<std::string> write_summary(const std::string& path, std::string_view text) {
    return write_whole_file(path, text, "summary");
}

}  // namespace brindel
