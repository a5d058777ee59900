#pragma once
// What a walker run found, read from the sessions' per-loop results: the round
// trips and running sessions that each report line shows, and at the end of
// the run the port verdicts, the verdict block on standard error (with what
// the wire extension told: the NAT, the loss direction), the JSON summary and
// the check of the user's expectations. Counting is the sessions' business;
// printing report lines the aggregator's.

#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stats/capacity_search.hpp"
#include "stats/counters.hpp"
#include "stats/loss_direction.hpp"
#include "stats/nat_mapping.hpp"
#include "stats/filtering.hpp"
#include "stats/state_timeout.hpp"
#include "stats/port_table.hpp"
#include "runtime/result.hpp"
#include "stats/rtt_histogram.hpp"
#include "report/summary.hpp"
#include "stats/verdicts.hpp"
#include "walker/confirm_silent.hpp"
#include "walker/walk_plan.hpp"
#include "walker/walker_settings.hpp"

namespace brindel {

// What the checks made after the probe found, when the run made them.
struct FlowChecks {
    std::optional<FilteringCheck> filtering;      // --filtering-check
    std::optional<StateTimeout> state_timeout;   // --state-timeout
};

// The exit status of a run whose expectations did not all hold.
inline constexpr int expectation_failed_status = 3;

// What the run learned through the wire extension.
struct WireFindings {
    std::optional<std::uint8_t> extension;  // the version answered; none when off
    std::optional<NatCheck> nat;            // when the run made the NAT check
    std::optional<DirectionReport> direction;  // when it asked for the loss direction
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

    // The capacity search's outcome, once it has ended, for the verdict block,
    // the summary, the expectations and the metrics; `bound` says what held
    // the walker back when no step failed. Called on the controller's loop.
    void set_capacity(const CapacityResult& result, std::string bound);
    // A capacity search's step has ended: the metrics show what it has found
    // so far, so that a scrape sees it while the walker still runs.
    void note_capacity_step(const CapacityStep& step);
    // The flows held and the new flows a second held (in thousandths), as the
    // metrics show them: 0 until a search has made a step. Any thread.
    std::uint64_t capacity_flows_held() const { return flows_held_.load(std::memory_order_relaxed); }
    std::uint64_t capacity_rate_held_milli() const { return rate_held_milli_.load(std::memory_order_relaxed); }

    // Keeps what the checks after the probe found, for the verdict block, the
    // summary and the metrics; once, before the metrics are served.
    void record_checks(FlowChecks checks) { checks_ = std::move(checks); }
    // Keeps what the confirmation of silent ports found, for the verdicts,
    // the summary and the metrics; once, after the sessions have stopped.
    void record_confirmation(ConfirmSilent confirm, ConfirmTotals totals);
    const FlowChecks& checks() const { return checks_; }

    // The end of the run, once every session has stopped: writes the verdict
    // block (and any failed expectation) to standard error and the summary
    // file, and returns the exit status: 0, or 3 when an expectation failed;
    // a summary that cannot be written is a failure.
    // `platform` is where the run ran, for the summary.
    Result<int> finish(const WalkerReport& totals, ReportTime started, const Platform& platform,
                       const WireFindings& wire);

private:
    std::shared_ptr<WalkPlan> plan_;
    WalkerSettings settings_;
    std::vector<Setting> shown_;
    RttHistogram::Snapshot previous_;
    std::optional<CapacityResult> capacity_;
    std::string capacity_bound_;
    std::atomic<std::uint64_t> flows_held_{0};
    std::atomic<std::uint64_t> rate_held_milli_{0};
    FlowChecks checks_;
    // Written once on the controller's loop while a scrape may read the
    // outcomes on another: confirmed_ publishes them.
    std::optional<ConfirmSilent> confirm_;
    std::optional<ConfirmTotals> confirm_totals_;
    std::atomic<bool> confirmed_{false};
};

// The round-trip figures of a snapshot, as the verdicts and the summary show them.
RttSummary summarise(const RttHistogram::Snapshot& snapshot);

}  // namespace brindel
