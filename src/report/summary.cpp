/*
 * Turns the figures of a finished run into one compact JSON text, and passes such text on to be
 * written as a whole file. Both formatters send a single rapidjson writer by reference through the
 * helpers: the run's own members, the totals placed by a field table, an object for each port, the
 * platform. That writer keeps track of nesting and commas, so the order of calls is the order of
 * the document, and a key has to be followed by exactly one value. Code elsewhere adds members
 * through SummaryWriter, a wrapper over the same writer, while the enclosing object is still open.
 */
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
#include <cstring>

#include <sys/utsname.h>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "stats/outcome_counts.hpp"

namespace brindel {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// UTC with milliseconds, always three digits, so every summary's times have
// one shape: 2025-01-31T13:05:09.042Z.
std::string rfc3339_ms(ReportTime t) {
    using namespace std::chrono;
    // Floor rather than truncation keeps the time of day non-negative before the epoch too: 1.5 ms
    // before it becomes -2 ms, which is the previous day at 23:59:59.998.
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
    // Plain char may be signed, so bytes from 0x80 up are compared as unsigned; otherwise the
    // range tests below would fail for them.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // counts as malformed and nothing past the end is touched.
    const auto tail = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xbf) {
        return i < s.size() && byte(i) >= low && byte(i) <= high;
    };
    // `s` must not be empty; string() calls this only while bytes remain.
    const unsigned char b = byte(0);
    if (b < 0x80) return 1;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, and 0x80 to 0xbf only continue a
    // sequence; as first bytes they all fall through to the final 0.
    if (b >= 0xc2 && b <= 0xdf) return tail(1) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        const unsigned char low = b == 0xe0 ? 0xa0 : 0x80;   // no overlong forms
        const unsigned char high = b == 0xed ? 0x9f : 0xbf;  // no surrogates
        return tail(1, low, high) && tail(2) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        // After 0xf0, a second byte below 0x90 would encode a value under U+10000, which has a
        // shorter form.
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
            // Only one byte is dropped, so that decoding resumes at the very next one: e2 82 41
            // gives two U+FFFD and then the letter A, which a longer skip could swallow.
            s.remove_prefix(1);
        } else {
            clean.append(s.data(), n);
            s.remove_prefix(n);
        }
    }
    // The explicit length keeps text after an embedded NUL, which a C string would cut off.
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

// Takes nanoseconds and keeps the fraction: 1234567 becomes 1234.567.
void microseconds(Writer& w, const char* name, std::uint64_t ns) {
    w.Key(name);
    w.Double(static_cast<double>(ns) / 1000.0);
}

// The overload is chosen by the alternative the variant holds. Strings, alone or in a list, go
// through string(), so settings get the same UTF-8 repair as other text.
void value(Writer& w, const SettingValue& v) {
    struct Visitor {
        Writer& w;
        void operator()(std::nullptr_t) const { w.Null(); }
        void operator()(bool b) const { w.Bool(b); }
        void operator()(std::int64_t n) const { w.Int64(n); }
        void operator()(std::uint64_t n) const { w.Uint64(n); }
        void operator()(double d) const {
            // JSON has no NaN or infinity, and the writer with its default flags refuses them,
            // which would leave the key without a value.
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
    // A wall clock set back during the run yields 0, not a negative length. The length is rounded
    // from the unrounded times, so it can differ by a millisecond from the printed ones: 0.9 ms to
    // 2.0 ms prints as .000 and .002 but lasts 0.001 s.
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
    // Without a platform the four members are left out altogether, not written as null.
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

std::string finish(rapidjson::StringBuffer& buffer) {
    // The text is copied out because the buffer is a local of the calling formatter and dies with
    // it.
    std::string text(buffer.GetString(), buffer.GetSize());
    text.push_back('\n');
    return text;
}

// The "rtt_histogram" member: the buckets of FineLayout that hold replies,
// as [index, count] pairs, so that a merge adds them without loss.
void rtt_histogram_member(Writer& w, const RttHistogram::Snapshot& h) {
    // The layout figures go along with the counts because a bucket index means nothing without
    // them.
    key(w, "rtt_histogram");
    w.StartObject();
    member(w, "sub_buckets", FineLayout::sub_count);
    member(w, "floor_ns", rtt_floor_ns);
    member(w, "ceiling_ns", h.ceiling_ns());
    member(w, "sum_ns", h.sum_ns());
    key(w, "buckets");
    w.StartArray();
    const std::vector<std::uint64_t>& counts = h.buckets();
    for (std::size_t b = 0; b < counts.size(); ++b) {
        // Empty buckets are skipped, which is why the index is written with each count: counts of
        // 0, 3, 0, 5 become [[1,3],[3,5]], and a histogram without replies gives an empty array.
        if (counts[b] == 0) continue;
        w.StartArray();
        w.Uint64(b);
        w.Uint64(counts[b]);
        w.EndArray();
    }
    w.EndArray();
    w.EndObject();
}

// A port's "send_errors" member, for failed sends whose error is known: how
// many, the last error, and whether the walker's own host refused them.
void send_errors_member(Writer& w, const PortOutcome& p) {
    key(w, "send_errors");
    w.StartObject();
    member(w, "count", p.send_error);
    // The GNU function returns null for an error number it does not know, and a string_view must
    // not be built from null.
    const char* name = strerrorname_np(p.send_errno);
    member(w, "errno", std::string_view(name != nullptr ? name : "unknown"));
    member(w, "error", std::string_view(std::strerror(p.send_errno)));
    key(w, "by_this_host");
    w.Bool(refused_by_own_host(p.send_errno));
    w.EndObject();
}

}  // namespace

// Holds the rapidjson writer by reference, as SummaryWriter in turn holds this. Both are locals of
// a formatter's loop, so a callback must not keep the SummaryWriter it is handed.
struct SummaryWriter::Impl {
    Writer& w;
};

void SummaryWriter::key(std::string_view name) {
    impl_.w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}
void SummaryWriter::begin_object() { impl_.w.StartObject(); }
void SummaryWriter::end_object() { impl_.w.EndObject(); }
void SummaryWriter::begin_array() { impl_.w.StartArray(); }
void SummaryWriter::end_array() { impl_.w.EndArray(); }
void SummaryWriter::null() { impl_.w.Null(); }
void SummaryWriter::boolean(bool value) { impl_.w.Bool(value); }
void SummaryWriter::number(std::uint64_t value) { impl_.w.Uint64(value); }
void SummaryWriter::real(double value) {
    if (std::isfinite(value)) {
        impl_.w.Double(value);
    } else {
        impl_.w.Null();
    }
}
void SummaryWriter::text(std::string_view value) { string(impl_.w, value); }
// The bytes are copied in without parsing or escaping, so `json` has to be one complete object;
// anything else would break the whole document.
void SummaryWriter::object_text(std::string_view json) {
    impl_.w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
}
// An unset value still writes null, since the key before it needs a value; 1500 ms becomes 1.5.
void SummaryWriter::seconds(std::optional<std::chrono::milliseconds> value) {
    if (value) {
        impl_.w.Double(static_cast<double>(value->count()) / 1000.0);
    } else {
        impl_.w.Null();
    }
}
void SummaryWriter::microseconds(std::uint64_t ns) { impl_.w.Double(static_cast<double>(ns) / 1000.0); }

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
    // The drops are kept apart from the totals, so they are put into a copy before the field table
    // reads it; the caller's summary stays as it was.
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
        // The verdict is worked out from the port's figures at this point and not stored, so it
        // follows the counts even in a merged summary.
        member(w, "verdict", to_string(classify_port(p)));
        key(w, "rtt_us");
        w.StartObject();
        microseconds(w, "p50", p.rtt.p50_ns);
        microseconds(w, "p99", p.rtt.p99_ns);
        microseconds(w, "max", p.rtt.max_ns);
        member(w, "count", p.rtt.count);
        w.EndObject();
        // A stored ICMP report alone is not enough: the port must also have counted an unreachable
        // tracer, either in its own counts or in those of `confirm`.
        if (p.icmp && (p.unreachable > 0 || p.confirm.unreachable > 0)) {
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
        // These callbacks run inside the open port object, so each must write whole members and
        // close whatever it opens; otherwise the members after it land at the wrong depth.
        for (const auto& add : s.port_members) {
            SummaryWriter::Impl impl{w};
            SummaryWriter writer(impl);
            add(writer, p.port);
        }
        if (p.bouncer_port) member(w, "bouncer_port", std::uint64_t{*p.bouncer_port});
        // Only counts the table marks as Added are written here; one with another place does not
        // show up through this loop.
        for (const OutcomeCount& c : outcome_counts) {
            if (c.place == OutcomePlace::Added) member(w, c.name, p.*c.count);
        }
        // An errno of 0 means the cause is unknown, and then the object is left out even though
        // sends failed.
        if (p.send_error > 0 && p.send_errno != 0) send_errors_member(w, p);
        w.EndObject();
    }
    w.EndArray();
    // Three cases: no list means nothing was checked and the member is absent, an empty list gives
    // "passed": true, and any line gives false with the lines listed.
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
    // Unlike the optional members around it, this key is present in every walker summary, with
    // null for the plain wire.
    if (s.extension_version) {
        w.Uint(*s.extension_version);
    } else {
        w.Null();
    }
    // Same rule as for the port callbacks, but at the top level of the document, where the keys
    // must also differ from those written here.
    for (const auto& add : s.members) {
        SummaryWriter::Impl impl{w};
        SummaryWriter writer(impl);
        add(writer);
    }
    if (s.early_status) {
        key(w, "early_exit");
        w.StartObject();
        member(w, "status", static_cast<std::uint64_t>(*s.early_status));
        member(w, "reason", s.early_reason);
        w.EndObject();
    }
    member(w, "host_id", s.host_id);
    rtt_histogram_member(w, s.rtt_histogram);
    if (!s.merged_hosts.empty()) {
        key(w, "merged_hosts");
        w.StartArray();
        for (const std::string& host : s.merged_hosts) string(w, host);
        w.EndArray();
    }
    w.EndObject();
    return finish(buffer);
}

std::string format_bouncer_summary(const BouncerSummary& s) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    run_members(w, "bouncer", s.run);
    BouncerReport totals = s.totals;
    // As for the walker, the separately kept counts replace those in a copy before the table is
    // read.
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

// An empty result means the path passed. The label "summary" is the same one write_summary passes,
// so both name the file alike in their messages.
std::optional<std::string> check_summary_path(const std::string& path) {
    return check_whole_file_path(path, "summary");
}

std::optional<std::string> write_summary(const std::string& path, std::string_view text) {
    return write_whole_file(path, text, "summary");
}

}  // namespace brindel
