#pragma once
// What a walker run found, read from the sessions' per-loop results: the round
// trips and running sessions that each report line shows, and at the end of
// the run the port verdicts, the verdict block on standard error (with the
// lines the checks hand in), the JSON summary and the check of the user's
// expectations. Counting is the sessions' business;
// printing report lines the aggregator's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stats/capacity_search.hpp"
#include "stats/counters.hpp"
#include "stats/port_table.hpp"
#include "runtime/result.hpp"
#include "stats/rtt_histogram.hpp"
#include "report/summary.hpp"
#include "stats/run_checks.hpp"
#include "stats/verdicts.hpp"
#include "walker/walk_plan.hpp"
#include "walker/walker_settings.hpp"

namespace brindel {

// The exit status of a run whose expectations did not all hold.
inline constexpr int expectation_failed_status = 3;

// What the checks and searches add to the end of a run, gathered by the
// controller from their declarations: their verdict lines, their
// expectations, and their members of the summary.
struct CheckOutputs {
    std::string verdict_lines;  // each line ends in "\n"
    // Whether any of them had an expectation to check, and those that failed.
    bool expectations = false;
    std::vector<std::string> failures;
    std::optional<std::uint8_t> extension;  // the extension version answered; none when off
    std::vector<std::function<void(SummaryWriter&)>> members;
    std::vector<std::function<void(SummaryWriter&, std::uint16_t)>> port_members;
};

class RunResults {
public:
    // `shown` is how the summary shows the settings.
    RunResults(std::shared_ptr<WalkPlan> plan, const WalkerSettings& settings, std::vector<Setting> shown);

    // Fills in the round trips of the interval (of the whole run when `final`)
    // and the number of running sessions; called on the aggregator's loop only.
    void fill_report(WalkerReport& report, bool final);

    // Every loop's round trips summed.
    RttHistogram::Snapshot round_trips() const;

    // Every port's results over every loop, in the form the verdicts take.
    std::vector<PortOutcome> port_outcomes() const;

    // The sessions running now.
    std::uint64_t sessions() const;
    // The flows of every port so far.
    FlowOutcomes flows() const;
    // Puts the flows so far into `report`.
    void fill_flows(WalkerReport& report) const;
    // The flows so far and the tracers on flows answered before, for a capacity search.
    CapacityCounts capacity_counts() const;

    // The end of the run, once every session has stopped: writes the verdict
    // block with the checks' lines (and any failed expectation) to standard error and the summary
    // file, and returns the exit status: 0, or 3 when an expectation failed;
    // a summary that cannot be written is a failure.
    // `platform` is where the run ran, for the summary.
    Result<int> finish(const WalkerReport& totals, ReportTime started, const Platform& platform,
                       CheckOutputs checks);

private:
    std::shared_ptr<WalkPlan> plan_;
    WalkerSettings settings_;
    std::vector<Setting> shown_;
    RttHistogram::Snapshot previous_;
};

// Writes the summary of a run that ended before its results, with exit
// status `status` (1 or 2) for `reason`, the text its log gave: the
// settings, what the checks found so far and, once the sessions had run,
// their totals. The message when the summary cannot be written.
std::optional<std::string> write_early_summary(const std::string& path, RunInfo run, int status, std::string reason,
                                               CheckOutputs checks, const std::optional<WalkerReport>& totals);

// The round-trip figures of a snapshot, as the verdicts and the summary show them.
RttSummary summarise(const RttHistogram::Snapshot& snapshot);

// What the walker's own options ask the run to show (the checks judge theirs).
RunChecks run_checks_of(const WalkerSettings& settings);

}  // namespace brindel
