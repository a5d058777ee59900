#pragma once
// The capacity searches: how many flows a firewall holds at once, and how
// many new flows a second it lets through, in the terms of RFC 9411
// (concurrent connection capacity, connection setup rate). A search adds
// flows step by step and judges each step from what the run counted at its
// start and end: the new flows answered and never answered, and the tracers
// of flows that worked before. It stops at the knee, where new flows fail
// beyond a threshold or flows that worked start losing, once a second try of
// the step has failed too. A step in which both fail, and about as much, is
// an outage (a stall of the path or the bouncer), not a knee: the search
// repeats it, and ends with that verdict only when the outage outlasts a few
// steps. A stall that begins or ends inside a step fails it one way only;
// the second try tells it from the knee. Plain values, no IO:
// starting the sessions of a step and timing it is the controller's, and the
// lines that show a step are capacity_lines.hpp's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "stats/port_table.hpp"

namespace brindel {

// Which figure a search looks for.
enum class CapacityKind {
    Flows,      // flows held at once: each step adds sessions, which walk every port
    SetupRate,  // new flows a second: each step starts one-port sessions at a higher rate
};

// "flows" or "setup_rate", as step lines and the summary name a search.
std::string_view to_string(CapacityKind kind);

struct CapacitySettings {
    CapacityKind kind = CapacityKind::Flows;
    // Flows: the sessions each step adds.
    std::uint64_t step_sessions = 1;
    // SetupRate: new flows a second in the first step, and how much each
    // step's rate is above the one before.
    double first_rate = 50.0;
    double rate_growth = 1.25;
    std::chrono::steady_clock::duration step_time = std::chrono::seconds(3);
    // A step fails when more than this share (0 to 1) of its new flows went
    // unanswered, or of the tracers on flows that worked before were lost.
    double threshold = 0.05;
};

// What the run had counted at one moment.
struct CapacityCounts {
    FlowOutcomes flows;
    std::uint64_t established_settled = 0;
    std::uint64_t established_lost = 0;
    // The flows of the sessions the step being judged started, whenever
    // they were attempted and answered (only attempted and answered count).
    FlowOutcomes step_flows;
};

// Why a step failed. An outage is a step in which flows answered before lost
// about as large a share of their tracers as new flows went unanswered:
// a firewall at its capacity keeps the flows it holds.
enum class StepFailure { None, NewFlows, EstablishedFlows, Outage };

// "none", "new flows", "established flows" or "outage".
std::string_view to_string(StepFailure failure);

// Outage steps in a row after which a search ends with the outage as its verdict.
inline constexpr std::uint64_t most_outage_steps = 5;

// One step, judged.
struct CapacityStep {
    CapacityKind kind = CapacityKind::Flows;
    std::uint64_t number = 0;       // from 1
    std::uint64_t sessions = 0;     // sessions started so far
    double offered_rate = 0;        // SetupRate: new flows a second the step offered
    std::uint64_t duration_ms = 0;  // the step's length
    CapacityCounts at_end;          // the run's counts when the step ended
    std::uint64_t new_attempted = 0;
    std::uint64_t new_answered = 0;
    std::uint64_t established_settled = 0;
    std::uint64_t established_lost = 0;
    double achieved_rate = 0;  // new flows answered a second during the step
    std::uint64_t rtt_p50_us = 0;
    std::uint64_t rtt_p99_us = 0;
    StepFailure failure = StepFailure::None;

    // The step's new flows are those its sessions started, so that none
    // answered can be another step's and new_answered <= new_attempted.
    std::uint64_t new_never_answered() const { return new_attempted > new_answered ? new_attempted - new_answered : 0; }
    // The share (0 to 1) of new flows never answered, and of tracers on flows answered before that were lost.
    double new_failure_share() const;
    double established_loss_share() const;
};

// What a search found.
struct CapacityResult {
    CapacityKind kind = CapacityKind::Flows;
    std::uint64_t steps = 0;
    // Whether a step failed; without one the walker, not the firewall, was the limit.
    bool knee = false;
    StepFailure first_failure = StepFailure::None;
    // Flows: the flows answered when the search ended, and the bracket: the
    // flows answered after the last step that held, and the flows attempted
    // in the first that failed (both the last step's when none failed).
    std::uint64_t flows_held = 0;
    std::uint64_t flows_low = 0;
    std::uint64_t flows_high = 0;
    std::uint64_t step_flows = 0;  // the flows a step adds
    // SetupRate: the new flows a second that got through in the first step
    // that failed (the most of any step when none failed), and the bracket
    // of offered rates: the last that held and the first that failed.
    double rate_held = 0;
    double rate_low = 0;
    double rate_high = 0;
    // The sessions the search started.
    std::uint64_t sessions = 0;
    // The search ended on most_outage_steps outage steps in a row: knee is
    // false, and the figures are those of the last step that held (0 when none did).
    bool outage = false;
    std::uint64_t outage_steps = 0;
    // SetupRate with a knee: the new flows a second that got through in the
    // step that failed. Below rate_low, rate_held is rate_low: the rate the
    // step before held, so that the figure stays inside its bracket.
    double rate_failed = 0;
};

// The steps of one search and their judgement.
class CapacitySearch {
public:
    // A search with at most `max_sessions` sessions against `ports` ports.
    CapacitySearch(const CapacitySettings& settings, std::uint64_t max_sessions, std::uint64_t ports);

    // Whether the search has ended: two steps in a row failed, an outage
    // lasted, or no session is left for another.
    bool done() const { return done_; }
    // Whether the next step is the second try of one that failed.
    bool confirming() const { return knee_.has_value() && !done_; }
    // The sessions the next step starts (Flows: all at its start; SetupRate:
    // spread evenly over it); 0 once done.
    std::uint64_t next_sessions() const;
    // SetupRate: the new flows a second the next step offers.
    double next_rate() const { return rate_; }
    const CapacitySettings& settings() const { return settings_; }

    // The step that started with `before` and started `sessions` sessions
    // ended with `after` after `elapsed`, its replies' round trips at p50
    // and p99; judges it and moves the search on.
    const CapacityStep& end_step(const CapacityCounts& before, const CapacityCounts& after, std::uint64_t sessions,
                                 std::chrono::steady_clock::duration elapsed, std::uint64_t rtt_p50_us,
                                 std::uint64_t rtt_p99_us);

    const std::vector<CapacityStep>& steps() const { return steps_; }
    CapacityResult result() const;

private:
    CapacitySettings settings_;
    std::uint64_t max_sessions_;
    std::uint64_t ports_;
    std::uint64_t started_ = 0;
    double rate_;
    bool done_ = false;
    std::uint64_t outages_in_a_row_ = 0;
    // The step that failed first, awaiting its second try or confirmed by it.
    std::optional<std::size_t> knee_;
    std::vector<CapacityStep> steps_;
};

}  // namespace brindel
