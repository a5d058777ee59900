/*
 * Turns what the walk's loops have recorded into the run's periodic reports and its final verdict.
 * Each loop keeps its own round-trip histogram and the plan holds one or more port tables, so the
 * figures are first merged across them. During the run, fill_report shows what came since the
 * report before, which it remembers in previous_. At the end, finish prints the verdict, checks
 * the expectations, writes the JSON summary if one is asked for and gives the exit status.
 */
#include "walker_results.hpp"

#include <string>
#include <utility>

#include "log.hpp"
#include "summary.hpp"

namespace brindel {

using log::target::walker;

namespace {

// Rounds to the nearest microsecond, halves up: 1499 ns gives 1 and 1500 ns gives 2.
std::uint64_t microseconds(std::uint64_t ns) { return (ns + 500) / 1000; }

// The pointers are borrowed from the plan and hold only as long as it does. The plan lists a table
// shared by all loops once, so walking its tables rather than its loops counts nothing twice.
std::vector<const PortTable*> tables_of(const WalkPlan& plan) {
    std::vector<const PortTable*> tables;
    tables.reserve(plan.tables.size());
    for (const auto& table : plan.tables) tables.push_back(table.get());
    return tables;
}

PortOutcome outcome_of(const PortResult& r) {
    PortOutcome o;
    o.port = r.port;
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
    return o;
}

std::vector<std::uint16_t> ports_of(const PortList& list) {
    std::vector<std::uint16_t> ports;
    for (const PortRange& r : list.ranges()) {
        // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0, and a range
        // ending there would never finish.
        for (std::uint32_t p = r.low; p <= r.high; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    }
    return ports;
}

// The whole list becomes a single text, and an empty list gives no text at all.
std::vector<std::string> port_list_texts(const PortList& list) {
    std::vector<std::string> out;
    if (!list.empty()) out.push_back(to_string(list));
    return out;
}

// The command line's values without the key, in the order of the help page.
std::vector<Setting> settings_of(const WalkerSettings& s) {
    std::vector<Setting> out;
    out.push_back({"target", s.target});
    out.push_back({"base_port", std::uint64_t{s.base_port}});
    out.push_back({"num_sessions", std::uint64_t{s.num_sessions}});
    out.push_back({"client_mode", std::string(to_string(s.client_mode))});
    out.push_back({"output_mode", std::string(to_string(s.output_mode))});
    out.push_back({"interval_ms", s.interval});
    out.push_back({"tag", setting_or_null(s.tag)});
    out.push_back({"recv_buffer", setting_or_null(s.recv_buffer)});
    out.push_back({"send_buffer", setting_or_null(s.send_buffer)});
    out.push_back({"timeout_ms", static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(s.reply_timeout).count())});
    out.push_back({"duration_s", seconds_or_null(s.duration)});
    out.push_back({"rate", setting_or_null(s.rate)});
    out.push_back({"ramp", setting_or_null(s.ramp)});
    out.push_back({"max_loss", setting_or_null(s.max_loss)});
    out.push_back({"expect_blocked", port_list_texts(s.expect_blocked)});
    out.push_back({"expect_open", port_list_texts(s.expect_open)});
    out.push_back({"summary", setting_or_null(s.summary)});
    out.push_back({"metrics", setting_or_null(s.metrics)});
    out.push_back({"metrics_per_port", s.metrics_per_port});
    return out;
}

// Writes lines meant for a person to standard error: as they are with text
// log lines, or as log events when standard error carries JSON log lines.
void tell(const std::string& lines, OutputMode mode, log::Level level) {
    if (lines.empty()) return;
    if (mode != OutputMode::JSON) {
        log::write_text(lines);
        return;
    }
    // One event per line; "a\nb\n" gives two, as the start after the last newline equals the size
    // and ends the loop. A last line without a newline is still told.
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(start, end - start);
        if (level == log::Level::Error) {
            BRINDEL_ERROR(walker, "{}", line);
        } else {
            BRINDEL_INFO(walker, "{}", line);
        }
        start = end + 1;
    }
}

}  // namespace

RttSummary summarise(const RttHistogram::Snapshot& snapshot) {
    RttSummary s;
    s.count = snapshot.count();
    s.p50_ns = snapshot.quantile(0.5);
    s.p90_ns = snapshot.quantile(0.9);
    s.p99_ns = snapshot.quantile(0.99);
    s.p999_ns = snapshot.quantile(0.999);
    s.max_ns = snapshot.max();
    return s;
}

RunResults::RunResults(std::shared_ptr<WalkPlan> plan, const WalkerSettings& settings)
    : plan_(std::move(plan)), settings_(settings) {}

// Adds up the loops' histograms since the start of the run; an interval's share comes from
// subtracting an earlier total.
RttHistogram::Snapshot RunResults::round_trips() const {
    RttHistogram::Snapshot total;
    for (const auto& loop : plan_->loops) loop->rtt.add_to(total);
    return total;
}

std::uint64_t RunResults::sessions() const { return plan_->running.load(std::memory_order_relaxed); }

// A periodic report covers the replies since the periodic one before it: with 100 recorded then
// and 250 now, the percentiles are those of the 150 new ones. The final report covers the whole
// run.
void RunResults::fill_report(WalkerReport& report, bool final) {
    const RttHistogram::Snapshot now = round_trips();
    const RttHistogram::Snapshot shown = final ? now : difference(now, previous_);
    // Keeps the very snapshot just shown; reading the histograms again here would lose the replies
    // recorded in between from both intervals.
    if (!final) previous_ = now;
    report.rtt_p50_us = microseconds(shown.quantile(0.5));
    report.rtt_p99_us = microseconds(shown.quantile(0.99));
    report.rtt_max_us = microseconds(shown.max());
    report.sessions = sessions();
}

// Gives an empty list when the tables cannot be merged.
std::vector<PortOutcome> RunResults::port_outcomes() const {
    const auto tables = tables_of(*plan_);
    Result<PortResults> merged = merge_ports(tables);
    std::vector<PortOutcome> out;
    if (!merged) return out;
    out.reserve(merged.value().ports.size());
    for (const PortResult& r : merged.value().ports) out.push_back(outcome_of(r));
    return out;
}

// Ports and round trips are read once, so the printed verdict, the checks and the summary agree. A
// summary that cannot be written returns a failure in place of the expectation status, but the
// failed expectations have been told by then.
Result<int> RunResults::finish(const WalkerReport& totals, ReportTime started) {
    const std::vector<PortOutcome> ports = port_outcomes();
    const RttSummary rtt = summarise(round_trips());
    tell(format_verdict_block(ports, rtt), settings_.output_mode, log::Level::Info);

    Expectations expected;
    expected.max_loss_percent = settings_.max_loss;
    expected.blocked = ports_of(settings_.expect_blocked);
    expected.open = ports_of(settings_.expect_open);
    // A loss limit of 0 percent counts as an expectation, since its presence is tested and not its
    // value.
    const bool any = expected.max_loss_percent || !expected.blocked.empty() || !expected.open.empty();
    std::vector<std::string> failures;
    if (any) failures = check_expectations(ports, expected);
    std::string failed_lines;
    for (const std::string& f : failures) failed_lines += f + "\n";
    tell(failed_lines, settings_.output_mode, log::Level::Error);

    if (settings_.summary) {
        WalkerSummary summary;
        summary.run = RunInfo{BRINDEL_VERSION, started, now_utc(), settings_of(settings_)};
        summary.totals = totals;
        summary.local_drops = totals.local_drops;
        summary.rtt = rtt;
        summary.ports = ports;
        // Set only when something was expected, so an empty list means that every expectation was
        // met.
        if (any) summary.expectation_failures = failures;
        if (auto failed = write_summary(*settings_.summary, format_walker_summary(summary))) {
            return Result<int>::failure(*failed);
        }
    }
    return failures.empty() ? 0 : expectation_failed_status;
}

}  // namespace brindel
