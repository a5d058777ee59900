/*
 * Turns the per-loop results that sessions leave in the shared WalkPlan into what people and
 * programs read. While the run lasts, round trips, flows and running sessions are summed over the
 * loops for each report line, and the last snapshot is kept so that a line can show its own
 * interval. At the end, finish merges the port tables, writes the verdicts, judges the
 * expectations, writes the summary file if one is asked for and picks the exit status. A run that
 * ends early gets a shorter summary through write_early_summary.
 */
#include "walker/walker_results.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "log/log.hpp"
#include "report/summary.hpp"
#include "report/summary_merge.hpp"

namespace brindel {

using log::target::walker;

namespace {

// Rounds to the nearest microsecond, halves upwards: 1499 ns gives 1 and 1500 ns gives 2.
std::uint64_t microseconds(std::uint64_t ns) { return (ns + 500) / 1000; }

// The pointers are borrowed from the plan, so they must not outlive it.
std::vector<const PortTable*> tables_of(const WalkPlan& plan) {
    std::vector<const PortTable*> tables;
    tables.reserve(plan.tables.size());
    for (const auto& table : plan.tables) tables.push_back(table.get());
    return tables;
}

PortOutcome outcome_of(const PortResult& r, const WalkPorts& walk) {
    PortOutcome o;
    o.port = r.port;
    // Without translation the bouncer's port keeps its default.
    if (walk.translated()) o.bouncer_port = walk.bouncer_port(r.port);
    o.sent = r.sent;
    o.rcvd = r.all.rcvd;
    o.lost = r.all.lost;
    o.unreachable = r.all.unreachable;
    o.send_error = r.all.send_error;
    o.settled_after_first = r.after_first.settled();
    o.lost_after_first = r.after_first.lost;
    o.unreachable_after_first = r.after_first.unreachable;
    o.icmp = r.icmp;
    o.rtt.p50_ns = r.rtt.p50_ns;
    o.rtt.p99_ns = r.rtt.p99_ns;
    o.rtt.max_ns = r.rtt.max_ns;
    o.rtt.count = r.rtt.count;
    o.flows_attempted = r.flows.attempted;
    o.flows_answered = r.flows.answered;
    o.flows_unanswered_repeatedly = r.flows.unanswered_repeatedly;
    return o;
}

std::vector<std::uint16_t> ports_of(const PortList& list) {
    std::vector<std::uint16_t> ports;
    for (const PortRange& r : list.ranges()) {
        // The counter is wider than a port because a range may end at 65535: a 16-bit one would
        // wrap to 0 there and the loop would never end.
        for (std::uint32_t p = r.low; p <= r.high; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    }
    return ports;
}

// Writes lines meant for a person to standard error: as they are with text
// log lines, or as log events when standard error carries JSON log lines.
void tell(const std::string& lines, OutputMode mode, log::Level level) {
    if (lines.empty()) return;
    if (mode != OutputMode::JSON) {
        log::write_text(lines);
        return;
    }
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        // A last line without a newline runs to the end of the text. For "a\nb", the second pass
        // starts at 2, ends at 3 and leaves start at 4, which stops the loop.
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(start, end - start);
        // Any level other than Error goes out as Info.
        if (level == log::Level::Error) {
            BRINDEL_ERROR(walker, "{}", line);
        } else {
            BRINDEL_INFO(walker, "{}", line);
        }
        start = end + 1;
    }
}

}  // namespace

RttSummary summarise(const RttHistogram::Snapshot& snapshot) { return rtt_summary(snapshot); }

RunChecks run_checks_of(const WalkerSettings& settings) {
    RunChecks c;
    c.expected.max_loss_percent = settings.max_loss;
    c.expected.max_flow_loss_percent = settings.max_flow_loss;
    c.expected.blocked = ports_of(settings.expect_blocked);
    c.expected.open = ports_of(settings.expect_open);
    c.expected.verdicts = settings.expect;
    return c;
}

RunResults::RunResults(std::shared_ptr<WalkPlan> plan, const WalkerSettings& settings, std::vector<Setting> shown)
    : plan_(std::move(plan)), settings_(settings), shown_(std::move(shown)) {}

RttHistogram::Snapshot RunResults::round_trips() const {
    RttHistogram::Snapshot total;
    for (const auto& loop : plan_->loops) loop->rtt.add_to(total);
    return total;
}

// A session counts from its construction, not from its first tracer, until session_gone takes it
// off.
std::uint64_t RunResults::sessions() const { return plan_->running.load(std::memory_order_relaxed); }

FlowOutcomes RunResults::flows() const { return sum_flows(tables_of(*plan_)); }

// A tracer counts here only if its flow was answered before. The lost ones are part of the settled
// ones and include refusals: of 10 such tracers, 2 timed out and 1 refused, settled grows by 10
// and lost by 3.
CapacityCounts RunResults::capacity_counts() const {
    CapacityCounts c;
    c.flows = flows();
    for (const auto& loop : plan_->loops) {
        c.established_settled += loop->established_settled.load(std::memory_order_relaxed);
        c.established_lost += loop->established_lost.load(std::memory_order_relaxed);
    }
    return c;
}

void RunResults::fill_flows(WalkerReport& report) const {
    const FlowOutcomes f = flows();
    report.flows_attempted = f.attempted;
    report.flows_answered = f.answered;
    report.flows_never_answered = f.never_answered();
}

void RunResults::fill_report(WalkerReport& report, bool final) {
    const RttHistogram::Snapshot now = round_trips();
    // The loops' histograms only grow, so an interval is the difference between two snapshots. It
    // must be taken before previous_ is replaced, or each interval would come out empty.
    const RttHistogram::Snapshot shown = final ? now : difference(now, previous_);
    // Each call that is not final closes an interval, so a second caller would take round trips
    // away from the next report line.
    if (!final) previous_ = now;
    report.rtt_p50_us = microseconds(shown.quantile(0.5));
    report.rtt_p99_us = microseconds(shown.quantile(0.99));
    report.rtt_max_us = microseconds(shown.max());
    report.sessions = sessions();
    fill_flows(report);
}

std::vector<PortOutcome> RunResults::port_outcomes() const {
    const auto tables = tables_of(*plan_);
    Result<PortResults> merged = merge_ports(tables);
    std::vector<PortOutcome> out;
    // A failed merge gives an empty list, with no message from here.
    if (!merged) return out;
    out.reserve(merged.value().ports.size());
    for (const PortResult& r : merged.value().ports) out.push_back(outcome_of(r, plan_->ports()));
    return out;
}

Result<int> RunResults::finish(const WalkerReport& totals, ReportTime started, const Platform& platform,
                               CheckOutputs checks) {
    const std::vector<PortOutcome> ports = port_outcomes();
    const RttSummary rtt = summarise(round_trips());
    std::string verdicts = format_verdict_block(ports, rtt);
    verdicts += checks.verdict_lines;
    tell(verdicts, settings_.output_mode, log::Level::Info);

    // The capacity searches judge their own expectations, as checks.
    RunJudgement judged = judge_run(ports, totals.pkts_sent, totals.pkts_rcvd, run_checks_of(settings_), std::nullopt);
    // A reference, so that the checks' failures added below also reach the summary and the exit
    // status.
    std::vector<std::string>& failures = judged.failures;
    failures.insert(failures.end(), checks.failures.begin(), checks.failures.end());
    std::string failed_lines;
    for (const std::string& f : failures) failed_lines += f + "\n";
    tell(failed_lines, settings_.output_mode, log::Level::Error);

    if (settings_.summary) {
        WalkerSummary summary;
        summary.run = RunInfo{BRINDEL_VERSION, started, now_utc(), shown_, platform};
        summary.totals = totals;
        summary.local_drops = totals.local_drops;
        summary.rtt = rtt;
        summary.ports = ports;
        // judged.judged covers only the walker's own options, so the checks say separately whether
        // they had expectations. The list is set even when it is empty, which tells a run whose
        // expectations all held from one that had none.
        if (judged.judged || checks.expectations) summary.expectation_failures = failures;
        for (const auto& loop : plan_->loops) summary.icmp_short_quotes += loop->short_quotes.load(std::memory_order_relaxed);
        summary.extension_version = checks.extension;
        summary.members = std::move(checks.members);
        summary.port_members = std::move(checks.port_members);
        summary.host_id = settings_.host_id;
        summary.rtt_histogram = round_trips();
        // A summary that cannot be written takes precedence over failed expectations: the caller
        // gets the failure, not status 3. The verdicts and failed lines are out by then.
        if (auto failed = write_summary(*settings_.summary, format_walker_summary(summary))) {
            return Result<int>::failure(*failed);
        }
    }
    return failures.empty() ? 0 : expectation_failed_status;
}

std::optional<std::string> write_early_summary(const std::string& path, RunInfo run, int status, std::string reason,
                                               CheckOutputs checks, const std::optional<WalkerReport>& totals) {
    WalkerSummary summary;
    summary.run = std::move(run);
    // Without totals the summary keeps its default counts.
    if (totals) {
        summary.totals = *totals;
        summary.local_drops = totals->local_drops;
    }
    // Only the extension and the summary members are taken from the checks; their verdict lines
    // and failures are not used here.
    summary.extension_version = checks.extension;
    summary.members = std::move(checks.members);
    summary.port_members = std::move(checks.port_members);
    summary.early_status = status;
    summary.early_reason = std::move(reason);
    return write_summary(path, format_walker_summary(summary));
}

}  // namespace brindel
