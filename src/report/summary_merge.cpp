/*
 * Folds the summaries of several walkers into one and judges the combined figures again. A first
 * pass compares every input with the first one and refuses the merge on any mismatch; only then
 * does a second pass add them up, so a refusal leaves no partial result. Counters and histogram
 * buckets are added, and the run spans the earliest start to the latest end. Ports are matched by
 * position, which holds only because the first pass has proved the port lists equal. The
 * expectations are rebuilt from the first input's settings and applied last, to the finished sums.
 */
#include "report/summary_merge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "stats/outcome_counts.hpp"
#include "stats/verdict_names.hpp"
#include "wire/port_list.hpp"

namespace brindel {

namespace {

// Returns a pointer into the caller's settings, valid only as long as they are, or null when the
// key is absent; the three readers below accept that null. With a repeated key the first one wins.
const SettingValue* find_setting(std::span<const Setting> settings, std::string_view key) {
    for (const Setting& s : settings) {
        if (s.key == key) return &s.value;
    }
    return nullptr;
}

// Accepts any of the numeric alternatives, so a limit stored as the integer 5 reads as 5.0. A
// missing, null or non-numeric setting gives no value, which leaves that limit unset.
std::optional<double> number_of(const SettingValue* v) {
    if (v == nullptr) return std::nullopt;
    if (const auto* d = std::get_if<double>(v)) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(v)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    return std::nullopt;
}

// Stricter than number_of: only an unsigned integer counts, and a signed or floating value is
// treated as absent.
std::optional<std::uint64_t> count_of(const SettingValue* v) {
    if (v == nullptr) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(v)) return *u;
    return std::nullopt;
}

std::vector<std::string> list_of(const SettingValue* v) {
    if (v == nullptr) return {};
    if (const auto* l = std::get_if<std::vector<std::string>>(v)) return *l;
    return {};
}

// A missing setting gives an empty list, not a failure. The ports come out sorted but not made
// unique: ranges 20-22 and 21-21 give 20, 21, 21, 22.
Result<std::vector<std::uint16_t>> ports_setting(std::span<const Setting> settings, std::string_view key) {
    std::vector<std::uint16_t> ports;
    for (const std::string& text : list_of(find_setting(settings, key))) {
        Result<PortList> list = parse_port_list(text);
        if (!list) return Result<std::vector<std::uint16_t>>::failure(fmt::format("setting {}: {}", key, list.error()));
        for (const PortRange& r : list.value().ranges()) {
            // The counter is wider than a port so that a range ending at 65535 stops; 16 bits
            // would wrap to 0 and loop forever.
            for (std::uint32_t p = r.low; p <= r.high; ++p) ports.push_back(static_cast<std::uint16_t>(p));
        }
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

// For messages only; it shows the first and last port, relying on their ascending order, and does
// not show gaps.
std::string range_of(const WalkerSummary& s) {
    if (s.ports.empty()) return "no ports";
    if (s.ports.size() == 1) return fmt::format("{}", s.ports.front().port);
    return fmt::format("{}-{}", s.ports.front().port, s.ports.back().port);
}

std::string wire_of(const WalkerSummary& s) {
    return s.extension_version ? fmt::format("extension version {}", *s.extension_version) : "the plain wire";
}

bool same_ports(const WalkerSummary& a, const WalkerSummary& b) {
    // Given both ends of both lists, std::equal also reports lists of different length as unequal
    // instead of reading past the shorter one.
    return std::equal(a.ports.begin(), a.ports.end(), b.ports.begin(), b.ports.end(),
                      [](const PortOutcome& x, const PortOutcome& y) {
                          return x.port == y.port && x.bouncer_port == y.bouncer_port;
                      });
}

// The host ids a summary stands for: a merged one's walkers, or its own.
std::vector<std::string> hosts_of(const WalkerSummary& s) {
    // This lets a merged summary be merged again while its walkers stay known one by one.
    if (!s.merged_hosts.empty()) return s.merged_hosts;
    return {s.host_id};
}

void add_capacity(std::optional<CapacityResult>& into, const std::optional<CapacityResult>& from) {
    if (!from) return;
    if (!into) {
        into = from;
        return;
    }
    // The walkers searched side by side: what the firewall held is what all held together.
    into->steps = std::max(into->steps, from->steps);
    // Has to come before the knee is combined: afterwards the flag would already be set and the
    // failure that belongs to it would not be taken over.
    if (!into->knee && from->knee) into->first_failure = from->first_failure;
    into->knee = into->knee || from->knee;
    // Loads carried at the same time add up, while steps taken in parallel do not: 1000 flows in 3
    // steps and 1500 in 5 make 2500 flows in 5 steps.
    into->flows_held += from->flows_held;
    into->flows_low += from->flows_low;
    into->flows_high += from->flows_high;
    into->step_flows += from->step_flows;
    into->rate_held += from->rate_held;
    into->rate_low += from->rate_low;
    into->rate_high += from->rate_high;
    into->sessions += from->sessions;
}

}  // namespace

RttSummary rtt_summary(const RttHistogram::Snapshot& snapshot) {
    RttSummary s;
    s.count = snapshot.count();
    s.p50_ns = snapshot.quantile(0.5);
    s.p90_ns = snapshot.quantile(0.9);
    s.p99_ns = snapshot.quantile(0.99);
    s.p999_ns = snapshot.quantile(0.999);
    s.max_ns = snapshot.max();
    return s;
}

// Stops at the first setting that does not parse and returns its message. Settings that are absent
// leave their check unset or empty.
Result<RunChecks> checks_from_settings(std::span<const Setting> settings) {
    using R = Result<RunChecks>;
    RunChecks c;
    c.expected.max_loss_percent = number_of(find_setting(settings, "max_loss"));
    c.expected.max_flow_loss_percent = number_of(find_setting(settings, "max_flow_loss"));
    auto blocked = ports_setting(settings, "expect_blocked");
    if (!blocked) return R::failure(blocked.error());
    c.expected.blocked = std::move(blocked.value());
    auto open = ports_setting(settings, "expect_open");
    if (!open) return R::failure(open.error());
    c.expected.open = std::move(open.value());
    for (const std::string& text : list_of(find_setting(settings, "expect"))) {
        Result<VerdictExpectation> e = parse_verdict_expectation(text);
        if (!e) return R::failure(fmt::format("setting expect: {}", e.error()));
        c.expected.verdicts.push_back(std::move(e.value()));
    }
    c.expect_flows = count_of(find_setting(settings, "expect_flows"));
    c.expect_setup_rate = count_of(find_setting(settings, "expect_setup_rate"));
    return c;
}

Result<MergedRun> merge_summaries(std::span<const StoredSummary> inputs) {
    using R = Result<MergedRun>;
    if (inputs.empty()) return R::failure("No summary to merge");
    std::map<std::string, std::string> host_seen;  // host id -> the summary that had it
    for (const StoredSummary& in : inputs) {
        const WalkerSummary& s = in.summary;
        if (!in.exact) {
            return R::failure(fmt::format(
                "Summary {} lacks the round-trip buckets and per-port counts an exact merge needs (written by brindel "
                "{}); merge summaries of walkers of this version",
                in.name, s.run.version));
        }
        const StoredSummary& first = inputs.front();
        if (!same_ports(first.summary, s)) {
            return R::failure(fmt::format(
                "Summaries {} and {} cover different port ranges ({} and {}): merge only the walkers of one run",
                first.name, in.name, range_of(first.summary), range_of(s)));
        }
        if (first.summary.extension_version != s.extension_version) {
            return R::failure(fmt::format(
                "Summaries {} and {} were walked in different wire forms ({} and {}): merge only the walkers of one run",
                first.name, in.name, wire_of(first.summary), wire_of(s)));
        }
        for (const std::string& host : hosts_of(s)) {
            // try_emplace leaves an existing entry alone, so on a clash `it` still names the
            // earlier summary for the message. Merging a result of hosts a and b with a's own
            // summary is refused here, as a would be counted twice.
            auto [it, added] = host_seen.try_emplace(host, in.name);
            if (!added) {
                return R::failure(fmt::format(
                    "Summaries {} and {} come from the same host id {}: give each walker its own --host-id, and "
                    "merge each summary once",
                    it->second, in.name, host));
            }
        }
    }

    MergedRun out;
    out.walkers = 0;
    WalkerSummary& m = out.summary;
    const WalkerSummary& first = inputs.front().summary;
    m.run = first.run;
    m.ports = first.ports;
    for (PortOutcome& p : m.ports) {
        // The ports were copied from the first input for their numbers, but the loop below adds
        // that input too; without clearing, its counts would be doubled.
        for (const OutcomeCount& c : outcome_counts) p.*c.count = 0;
        p.icmp.reset();
        p.rtt = {};
    }
    m.extension_version = first.extension_version;
    m.host_id = "merged";
    std::uint64_t sessions = 0;
    std::set<std::string> engines;
    std::set<std::string> names;
    for (const StoredSummary& in : inputs) {
        const WalkerSummary& s = in.summary;
        // A single walker's summary has no merged hosts and counts as one; a merged one counts as
        // many as it lists.
        out.walkers += std::max<std::size_t>(1, s.merged_hosts.size());
        m.run.started = std::min(m.run.started, s.run.started);
        m.run.ended = std::max(m.run.ended, s.run.ended);
        for (const WalkerField& f : walker_fields) {
            if (f.summary != SummaryPlace::None) m.totals.*f.number += s.totals.*f.number;
        }
        m.rtt_histogram.merge(s.rtt_histogram);
        for (std::size_t i = 0; i < m.ports.size(); ++i) {
            PortOutcome& into = m.ports[i];
            const PortOutcome& from = s.ports[i];
            add_counts(into, from);
            // The first input that has an ICMP report for the port supplies it, so the order of
            // the inputs matters here.
            if (!into.icmp) into.icmp = from.icmp;
            into.rtt.count += from.rtt.count;
            // Percentiles cannot be added, and a port is merged here without buckets, so the
            // largest is taken: medians of 100 and 300 give 300. It errs high, since at least half
            // of each input's replies lie at or below that value.
            into.rtt.p50_ns = std::max(into.rtt.p50_ns, from.rtt.p50_ns);
            into.rtt.p99_ns = std::max(into.rtt.p99_ns, from.rtt.p99_ns);
            into.rtt.max_ns = std::max(into.rtt.max_ns, from.rtt.max_ns);
        }
        m.icmp_short_quotes += s.icmp_short_quotes;
        add_capacity(out.capacity, in.capacity);
        // Tested after add_capacity so that the knee includes this input; the first bound that is
        // not empty stays.
        if (out.capacity && !out.capacity->knee && out.capacity_bound.empty()) out.capacity_bound = in.capacity_bound;
        sessions += count_of(find_setting(s.run.settings, "num_sessions")).value_or(0);
        for (const std::string& host : hosts_of(s)) m.merged_hosts.push_back(host);
        if (s.run.platform) {
            engines.insert(s.run.platform->engine);
            names.insert(s.run.platform->host);
        }
    }
    // The formatter prints this field in place of the one in the totals, so without the copy the
    // merged summary would show 0 drops.
    m.local_drops = m.totals.local_drops;
    std::sort(m.merged_hosts.begin(), m.merged_hosts.end());
    for (Setting& s : m.run.settings) {
        // Replaced only where the first input had the setting; the other settings stay as the
        // first walker gave them.
        if (s.key == "num_sessions") s.value = sessions;
    }
    if (m.run.platform) {
        Platform& p = *m.run.platform;
        // Starts from zero because the first input, whose platform was copied, is added again in
        // the loop. The kernel stays that of the first.
        p.worker_threads = 0;
        for (const StoredSummary& in : inputs) {
            if (in.summary.run.platform) p.worker_threads += in.summary.run.platform->worker_threads;
        }
        if (engines.size() > 1) p.engine = "mixed";
        if (names.size() > 1) p.host = "several";
    }
    // Read from the merged buckets, because the inputs' own quantiles could not be combined
    // exactly.
    m.rtt = rtt_summary(m.rtt_histogram);

    Result<RunChecks> checks = checks_from_settings(first.run.settings);
    if (!checks) return R::failure(fmt::format("Summary {}: {}", inputs.front().name, checks.error()));
    out.checks = std::move(checks.value());
    // Needs the ports, totals and capacity complete. If nothing was judged, the failures stay
    // unset and the formatter leaves out "expectations".
    RunJudgement judged = judge_run(m.ports, m.totals.pkts_sent, m.totals.pkts_rcvd, out.checks, out.capacity);
    if (judged.judged) m.expectation_failures = std::move(judged.failures);
    return out;
}

}  // namespace brindel
