/*
 * Turns the JSON text of one walker's run back into a typed record. A single helper object does
 * the member reads: it hands back a zero, an empty text or a null pointer when a member is wrong,
 * and remembers the first complaint. The section readers for ports, capacity and round-trip
 * buckets share that helper and fill the same record, so control mostly runs straight on and the
 * record is given out or dropped at the very end. Values found along the way are therefore
 * provisional until that last check. Loading from a path or standard input only gathers the text
 * and passes it on.
 */
#include "report/summary_reader.hpp"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "stats/outcome_counts.hpp"
#include "stats/verdict_names.hpp"

namespace brindel {

namespace {

using Value = rapidjson::Value;

// Reads members off one summary and keeps the first thing wrong with it, so
// that each read can go on without checking and the caller looks once.
class Reader {
public:
    explicit Reader(std::string name) : name_(std::move(name)) {}

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // Later complaints are dropped, since they often follow from the first: a member that is
    // missing reads as 0, and that 0 may then fail a range check of its own.
    void fail(const std::string& where, std::string_view what) {
        if (error_.empty()) error_ = fmt::format("Summary {}: {} {}", name_, where, what);
    }

    // A null pointer means either an absent member or an `object` that is no object. The second is
    // a failure even with `required` false. A member that holds JSON null is present, so its value
    // comes back and the caller has to deal with it.
    const Value* member(const Value& object, const char* key, const std::string& where, bool required = true) {
        if (!object.IsObject()) {
            fail(where, "is not an object");
            return nullptr;
        }
        const auto it = object.FindMember(key);
        if (it == object.MemberEnd()) {
            if (required) fail(path(where, key), "is missing");
            return nullptr;
        }
        return &it->value;
    }

    // The 0 returned on failure looks like a real count, so a caller that acts on the value has to
    // ask failed() first. Negative numbers, fractions and quoted digits are refused.
    std::uint64_t count(const Value& object, const char* key, const std::string& where, bool required = true) {
        const Value* v = member(object, key, where, required);
        if (v == nullptr) return 0;
        if (!v->IsUint64()) {
            fail(path(where, key), "is not a count");
            return 0;
        }
        return v->GetUint64();
    }

    std::string text(const Value& object, const char* key, const std::string& where, bool required = true) {
        const Value* v = member(object, key, where, required);
        if (v == nullptr) return {};
        if (!v->IsString()) {
            fail(path(where, key), "is not a string");
            return {};
        }
        // Built with the length because a JSON string may hold a NUL character, at which a plain C
        // string would end.
        return std::string(v->GetString(), v->GetStringLength());
    }

    // A time in microseconds, as nanoseconds.
    std::uint64_t micros(const Value& object, const char* key, const std::string& where) {
        const Value* v = member(object, key, where);
        if (v == nullptr) return 0;
        if (!v->IsNumber() || v->GetDouble() < 0) {
            fail(path(where, key), "is not a time in microseconds");
            return 0;
        }
        // 12.345 becomes 12345. Rounded and not cut, because the product in binary floating point
        // can fall just below the whole number that is meant.
        return static_cast<std::uint64_t>(std::llround(v->GetDouble() * 1000.0));
    }

    // "ports[3]" and "rcvd" give "ports[3].rcvd"; with an empty `where` the key stands alone.
    static std::string path(const std::string& where, const char* key) {
        return where.empty() ? std::string(key) : where + "." + key;
    }

private:
    std::string name_;
    std::string error_;
};

// The order of the tests decides the type: IsNumber also holds for integers, so it comes after
// them. 5 is kept as unsigned, -5 as signed and 5.5 as a double. An object, or a list with
// anything but strings in it, gives nullopt; an empty list is a valid value.
std::optional<SettingValue> setting_value(const Value& v) {
    if (v.IsNull()) return SettingValue(nullptr);
    if (v.IsBool()) return SettingValue(v.GetBool());
    if (v.IsUint64()) return SettingValue(v.GetUint64());
    if (v.IsInt64()) return SettingValue(v.GetInt64());
    if (v.IsNumber()) return SettingValue(v.GetDouble());
    if (v.IsString()) return SettingValue(std::string(v.GetString(), v.GetStringLength()));
    if (v.IsArray()) {
        std::vector<std::string> list;
        for (const Value& item : v.GetArray()) {
            if (!item.IsString()) return std::nullopt;
            list.emplace_back(item.GetString(), item.GetStringLength());
        }
        return SettingValue(std::move(list));
    }
    return std::nullopt;
}

std::optional<IcmpDetail> icmp_of(Reader& r, const Value& v, const std::string& where) {
    IcmpDetail d;
    const std::uint64_t type = r.count(v, "type", where);
    const std::uint64_t code = r.count(v, "code", where);
    const std::string from = r.text(v, "from", where);
    // One check covers the three reads above, and also stops on a failure from earlier in the
    // summary.
    if (r.failed()) return std::nullopt;
    // Checked before the casts below, which would turn 256 into 0 without a word.
    if (type > 255 || code > 255) {
        r.fail(where, "has a type or code above 255");
        return std::nullopt;
    }
    d.type = static_cast<std::uint8_t>(type);
    d.code = static_cast<std::uint8_t>(code);
    // A colon occurs in every textual IPv6 address and in no dotted IPv4 one, so it picks the
    // family that inet_pton is to parse for.
    d.ipv6 = from.find(':') != std::string::npos;
    if (::inet_pton(d.ipv6 ? AF_INET6 : AF_INET, from.c_str(), d.offender.data()) != 1) {
        r.fail(Reader::path(where, "from"), "is not a numeric address");
        return std::nullopt;
    }
    return d;
}

// Which members are required depends on the kind of search: flow counts for one, rates for the
// other. The record is stored even after a failure, because the caller then discards the whole
// summary.
void read_capacity(Reader& r, const Value& v, StoredSummary& s) {
    CapacityResult c;
    const std::string where = "capacity";
    const std::string search = r.text(v, "search", where);
    if (search == to_string(CapacityKind::SetupRate)) c.kind = CapacityKind::SetupRate;
    else if (search != to_string(CapacityKind::Flows)) r.fail(Reader::path(where, "search"), "is not a known search");
    c.steps = r.count(v, "steps", where);
    c.sessions = r.count(v, "sessions", where);
    if (const Value* knee = r.member(v, "knee", where); knee && knee->IsBool()) c.knee = knee->GetBool();
    const std::string failure = r.text(v, "first_failure", where);
    for (const StepFailure f : {StepFailure::None, StepFailure::NewFlows, StepFailure::EstablishedFlows}) {
        if (to_string(f) == failure) c.first_failure = f;
    }
    if (c.kind == CapacityKind::Flows) {
        c.flows_held = r.count(v, "flows_held", where);
        c.flows_low = r.count(v, "flows_low", where);
        c.flows_high = r.count(v, "flows_high", where);
        c.step_flows = r.count(v, "step_flows", where);
    } else {
        const auto rate = [&](const char* key) {
            const Value* x = r.member(v, key, where);
            return x && x->IsNumber() ? x->GetDouble() : 0.0;
        };
        c.rate_held = rate("rate_held");
        c.rate_low = rate("rate_low");
        c.rate_high = rate("rate_high");
    }
    // Only a search without a knee has a bound to tell, and a summary may leave it out.
    if (!c.knee) s.capacity_bound = r.text(v, "walker_bound", where, false);
    s.capacity = c;
}

void read_histogram(Reader& r, const Value& v, WalkerSummary& s) {
    const std::string where = "rtt_histogram";
    // Bucket indices mean the same round-trip times only under the same layout, so counts from
    // another layout could not be added to these.
    if (r.count(v, "sub_buckets", where) != FineLayout::sub_count || r.count(v, "floor_ns", where) != rtt_floor_ns) {
        r.fail(where, "has another bucket layout than this version's");
        return;
    }
    const std::uint64_t ceiling = r.count(v, "ceiling_ns", where);
    const std::uint64_t sum = r.count(v, "sum_ns", where);
    const Value* buckets = r.member(v, "buckets", where);
    // Has to come before `buckets` is used: a missing member has left it null, and the failure
    // noted for that is what returns here.
    if (r.failed()) return;
    if (!buckets->IsArray()) {
        r.fail(Reader::path(where, "buckets"), "is not an array");
        return;
    }
    std::vector<std::uint64_t> counts;
    constexpr std::size_t most_buckets = 4096;  // far more than a ceiling of an hour needs
    for (const Value& pair : buckets->GetArray()) {
        // The tests run left to right, so the size is known to be 2 before either element is
        // touched. The bound on the index keeps the resize below from growing to whatever number
        // the text names.
        if (!pair.IsArray() || pair.Size() != 2 || !pair[0].IsUint64() || !pair[1].IsUint64() ||
            pair[0].GetUint64() >= most_buckets) {
            r.fail(Reader::path(where, "buckets"), "holds something other than [index, count] pairs");
            return;
        }
        const std::size_t b = pair[0].GetUint64();
        // The pairs are sparse: [[3,2],[7,1]] gives eight counters, with 2 at index 3, 1 at index
        // 7 and zeros between. An index listed twice has its counts added.
        if (counts.size() <= b) counts.resize(b + 1, 0);
        counts[b] += pair[1].GetUint64();
    }
    auto snapshot = RttHistogram::Snapshot::from_buckets(std::move(counts), sum, ceiling);
    if (!snapshot) {
        r.fail(Reader::path(where, "buckets"), "go past its ceiling");
        return;
    }
    s.rtt_histogram = std::move(*snapshot);
}

// Appends one port to both `out.summary.ports` and `out.verdicts`, which are matched by index
// later. `exact` is only ever cleared here, so one port without the added counts settles it for
// the whole summary.
void read_port(Reader& r, const Value& v, const std::string& where, StoredSummary& out, bool& exact) {
    PortOutcome p;
    const std::uint64_t port = r.count(v, "port", where);
    if (!r.failed() && (port == 0 || port > 65535)) r.fail(Reader::path(where, "port"), "is not a port");
    p.port = static_cast<std::uint16_t>(port);
    for (const OutcomeCount& c : outcome_counts) {
        const bool added = c.place == OutcomePlace::Added;
        // A count of the added kind may be absent: the summary stays readable but no longer serves
        // an exact merge. Any other count that is absent is a failure.
        if (added && !v.HasMember(std::string(c.name).c_str())) {
            exact = false;
            continue;
        }
        p.*c.count = r.count(v, std::string(c.name).c_str(), where);
    }
    const std::string verdict_text = r.text(v, "verdict", where);
    const std::optional<Verdict> verdict = verdict_named(verdict_text);
    if (!r.failed() && !verdict) r.fail(Reader::path(where, "verdict"), "is not a verdict");
    if (const Value* icmp = r.member(v, "icmp", where, false)) p.icmp = icmp_of(r, *icmp, Reader::path(where, "icmp"));
    if (const Value* rtt = r.member(v, "rtt_us", where)) {
        const std::string at = Reader::path(where, "rtt_us");
        p.rtt.p50_ns = r.micros(*rtt, "p50", at);
        p.rtt.p99_ns = r.micros(*rtt, "p99", at);
        p.rtt.max_ns = r.micros(*rtt, "max", at);
        p.rtt.count = r.count(*rtt, "count", at);
    }
    // Optional, but once present it has to be a real port, 1 to 65535.
    if (v.HasMember("bouncer_port")) {
        const std::uint64_t b = r.count(v, "bouncer_port", where);
        if (!r.failed() && (b == 0 || b > 65535)) r.fail(Reader::path(where, "bouncer_port"), "is not a port");
        p.bouncer_port = static_cast<std::uint16_t>(b);
    }
    // Strictly ascending, so 443 after 80 passes while a second 443 is refused: no port can occur
    // twice.
    if (!out.summary.ports.empty() && out.summary.ports.back().port >= p.port && !r.failed())
        r.fail(Reader::path(where, "port"), "does not ascend");
    out.summary.ports.push_back(p);
    // Pushed even without a verdict, to keep the two lists equally long. The substitute never
    // reaches a caller, as a missing verdict has already been noted as a failure.
    out.verdicts.push_back(verdict.value_or(Verdict::Unused));
}

}  // namespace

std::optional<ReportTime> parse_summary_time(std::string_view text) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char z = 0;
    // sscanf needs a terminated string, which a string_view does not promise.
    const std::string t(text);
    if (std::sscanf(t.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3u%c", &y, &mo, &d, &h, &mi, &s, &ms, &z) != 8 || z != 'Z')
        return std::nullopt;
    using namespace std::chrono;
    // ok() refuses days that the calendar lacks, such as 30 February. Second 60 is let through for
    // leap seconds, and the sum below carries it into the next minute.
    const year_month_day date{year{y}, month{mo}, day{d}};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return time_point_cast<nanoseconds>(sys_days{date}) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

Result<StoredSummary> read_walker_summary(std::string_view text, std::string name) {
    using R = Result<StoredSummary>;
    rapidjson::Document doc;
    // Parsed by length, since `text` need not end in a NUL.
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) {
        return R::failure(fmt::format("Summary {}: not JSON ({} at byte {})", name,
                                      rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset()));
    }
    if (!doc.IsObject()) return R::failure(fmt::format("Summary {}: not a JSON object", name));
    Reader r(name);
    StoredSummary out;
    out.name = name;
    WalkerSummary& s = out.summary;
    const std::string role = r.text(doc, "role", "");
    // Returns at once, so that a summary of another role is reported as that and not by some
    // walker member it happens to lack.
    if (!r.failed() && role != "walker")
        return R::failure(fmt::format("Summary {}: written by a {}, not a walker", name, role));
    s.run.version = r.text(doc, "version", "");
    const auto started = parse_summary_time(r.text(doc, "started", ""));
    const auto ended = parse_summary_time(r.text(doc, "ended", ""));
    if (!r.failed() && (!started || !ended)) r.fail("started or ended", "is not a time");
    if (started) s.run.started = *started;
    if (ended) s.run.ended = *ended;
    if (const Value* settings = r.member(doc, "settings", ""); settings && settings->IsObject()) {
        for (const auto& m : settings->GetObject()) {
            std::optional<SettingValue> value = setting_value(m.value);
            if (!value) {
                r.fail(Reader::path("settings", m.name.GetString()), "is neither a value nor a list of strings");
                break;
            }
            s.run.settings.push_back({std::string(m.name.GetString(), m.name.GetStringLength()), std::move(*value)});
        }
    }
    if (const Value* totals = r.member(doc, "totals", "")) {
        for (const WalkerField& f : walker_fields) {
            // Totals whose names begin with "flows_" may be absent and then read as 0; the others
            // are required.
            const bool core = f.name.substr(0, 6) != "flows_";
            if (f.summary == SummaryPlace::Totals)
                s.totals.*f.number = r.count(*totals, std::string(f.name).c_str(), "totals", core);
        }
    }
    for (const WalkerField& f : walker_fields) {
        if (f.summary == SummaryPlace::Own) s.totals.*f.number = r.count(doc, std::string(f.name).c_str(), "");
    }
    // Copied after both loops, because the table decides which of them fills the field.
    s.local_drops = s.totals.local_drops;
    if (const Value* rtt = r.member(doc, "rtt_us", "")) {
        s.rtt.p50_ns = r.micros(*rtt, "p50", "rtt_us");
        s.rtt.p90_ns = r.micros(*rtt, "p90", "rtt_us");
        s.rtt.p99_ns = r.micros(*rtt, "p99", "rtt_us");
        s.rtt.p999_ns = r.micros(*rtt, "p999", "rtt_us");
        s.rtt.max_ns = r.micros(*rtt, "max", "rtt_us");
        s.rtt.count = r.count(*rtt, "count", "rtt_us");
    }
    // Starts true and is cleared by a port that lacks an added count or by a missing histogram.
    // Neither is an error.
    bool exact = true;
    if (const Value* ports = r.member(doc, "ports", ""); ports) {
        if (!ports->IsArray()) r.fail("ports", "is not an array");
        else {
            std::size_t i = 0;
            for (const Value& p : ports->GetArray()) {
                // Stops at the first failure, which is the one that will be reported.
                if (r.failed()) break;
                read_port(r, p, fmt::format("ports[{}]", i++), out, exact);
            }
        }
    }
    if (const Value* e = r.member(doc, "expectations", "", false); e && e->IsObject()) {
        std::vector<std::string> failures;
        if (const Value* list = r.member(*e, "failures", "expectations"); list && list->IsArray()) {
            for (const Value& line : list->GetArray()) {
                if (line.IsString()) failures.emplace_back(line.GetString(), line.GetStringLength());
            }
        }
        // Set even when the list is empty: that tells a run that met its expectations from one
        // that had none.
        s.expectation_failures = std::move(failures);
    }
    Platform platform;
    platform.engine = r.text(doc, "engine", "");
    platform.worker_threads = r.count(doc, "worker_threads", "");
    platform.kernel = r.text(doc, "kernel", "");
    platform.host = r.text(doc, "host", "");
    s.run.platform = platform;
    s.icmp_short_quotes = r.count(doc, "icmp_short_quotes", "", false);
    // A JSON null counts as absent here.
    if (const Value* v = r.member(doc, "extension_version", "", false); v && !v->IsNull()) {
        if (!v->IsUint() || v->GetUint() > 255) r.fail("extension_version", "is not a version");
        else s.extension_version = static_cast<std::uint8_t>(v->GetUint());
    }
    if (const Value* v = r.member(doc, "capacity", "", false)) read_capacity(r, *v, out);
    s.host_id = r.text(doc, "host_id", "", false);
    // Without an id the host name stands in, so that the summary still has something to be told
    // apart by.
    if (s.host_id.empty()) s.host_id = platform.host;
    if (const Value* v = r.member(doc, "rtt_histogram", "", false)) {
        read_histogram(r, *v, s);
    } else {
        exact = false;
    }
    if (const Value* v = r.member(doc, "merged_hosts", "", false); v && v->IsArray()) {
        for (const Value& h : v->GetArray()) {
            if (h.IsString()) s.merged_hosts.emplace_back(h.GetString(), h.GetStringLength());
        }
    }
    // The one place where the failures gathered by the reads above turn into a refusal. A new read
    // belongs before it, or its failure goes unnoticed.
    if (r.failed()) return R::failure(r.error());
    out.exact = exact;
    return out;
}

// Expects one verdict for each port, in the same order, as read_port leaves them; the verdict is
// taken as stored and not judged again.
std::vector<PortState> stored_states(const StoredSummary& stored) {
    std::vector<PortState> states;
    states.reserve(stored.summary.ports.size());
    for (std::size_t i = 0; i < stored.summary.ports.size(); ++i) {
        const PortOutcome& p = stored.summary.ports[i];
        PortState s;
        s.port = p.port;
        s.verdict = stored.verdicts[i];
        // An ICMP detail can accompany other verdicts too; it is carried over only where the port
        // was rejected.
        if (s.verdict == Verdict::Rejected && p.icmp) s.icmp = p.icmp->kind();
        s.loss = loss_share(p);
        states.push_back(s);
    }
    return states;
}

Result<StoredSummary> load_walker_summary(const std::string& path) {
    using R = Result<StoredSummary>;
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return R::failure(fmt::format("Failed to read summary {}: {}", path,
                                          std::error_code(errno, std::generic_category()).message()));
        }
        std::ostringstream all;
        all << in.rdbuf();
        text = std::move(all).str();
    }
    // The path doubles as the name in messages, so standard input shows up as "Summary -".
    return read_walker_summary(text, path);
}

}  // namespace brindel
