/*
 * Steps a capacity search and judges it from counter snapshots, without starting sessions or
 * timing anything itself. The caller asks next_sessions() how many to start, runs the step, then
 * hands end_step() the counts from before and after it, and repeats until done(). end_step() works
 * on the differences, appends the judged step and updates the session total, the rate and the done
 * flag that the next call to next_sessions() reads. result() can be called at any point, as it
 * only reads the recorded steps.
 */
#include "stats/capacity_search.hpp"

#include <algorithm>
#include <cmath>

namespace brindel {

namespace {

// Clamps to 0 when a counter reads lower than before, since the unsigned subtraction would
// otherwise wrap to a huge count.
std::uint64_t difference(std::uint64_t after, std::uint64_t before) { return after > before ? after - before : 0; }

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string_view to_string(CapacityKind kind) { return kind == CapacityKind::Flows ? "flows" : "setup_rate"; }

std::string_view to_string(StepFailure failure) {
    switch (failure) {
        case StepFailure::None: break;
        case StepFailure::NewFlows: return "new flows";
        case StepFailure::EstablishedFlows: return "established flows";
    }
    return "none";
}

CapacitySearch::CapacitySearch(const CapacitySettings& settings, std::uint64_t max_sessions, std::uint64_t ports)
    : settings_(settings), max_sessions_(max_sessions), ports_(ports), rate_(settings.first_rate) {
    done_ = max_sessions_ == 0 || ports_ == 0;
}

std::uint64_t CapacitySearch::next_sessions() const {
    if (done_) return 0;
    // Cannot wrap: end_step() sets done_ as soon as started_ reaches max_sessions_, and that case
    // has returned above.
    const std::uint64_t left = max_sessions_ - started_;
    if (settings_.kind == CapacityKind::Flows) return std::min(settings_.step_sessions, left);
    // One flow a session: the step's rate times its length, at least one.
    const double wanted = std::ceil(rate_ * seconds_of(settings_.step_time));
    // At 50 flows a second and 3 s steps this asks for 150 sessions; at 62.5, 187.5 is rounded up
    // to 188. The cap by what is left comes last, so it wins over the minimum of one.
    return std::min(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted)), left);
}

const CapacityStep& CapacitySearch::end_step(const CapacityCounts& before, const CapacityCounts& after,
                                             std::uint64_t sessions, std::chrono::steady_clock::duration elapsed,
                                             std::uint64_t rtt_p50_us, std::uint64_t rtt_p99_us) {
    started_ += sessions;
    CapacityStep step;
    step.kind = settings_.kind;
    step.number = steps_.size() + 1;
    step.sessions = started_;
    step.offered_rate = settings_.kind == CapacityKind::SetupRate ? rate_ : 0.0;
    step.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    step.at_end = after;
    step.new_attempted = difference(after.flows.attempted, before.flows.attempted);
    step.new_answered = difference(after.flows.answered, before.flows.answered);
    step.established_settled = difference(after.established_settled, before.established_settled);
    step.established_lost = difference(after.established_lost, before.established_lost);
    const double seconds = seconds_of(elapsed);
    step.achieved_rate = seconds > 0 ? static_cast<double>(step.new_answered) / seconds : 0.0;
    step.rtt_p50_us = rtt_p50_us;
    step.rtt_p99_us = rtt_p99_us;
    const double threshold = settings_.threshold;
    // The comparison is strict: with a threshold of 0.05 and 100 attempts, 5 unanswered flows
    // still hold and 6 fail. A step with no attempts cannot fail here, and new flows are judged
    // first, so they name the failure when both shares are exceeded.
    if (step.new_attempted > 0 &&
        static_cast<double>(step.new_never_answered()) > threshold * static_cast<double>(step.new_attempted)) {
        step.failure = StepFailure::NewFlows;
    } else if (step.established_settled > 0 && static_cast<double>(step.established_lost) >
                                                   threshold * static_cast<double>(step.established_settled)) {
        step.failure = StepFailure::EstablishedFlows;
    }
    steps_.push_back(step);
    if (step.failure != StepFailure::None || started_ >= max_sessions_) done_ = true;
    // Grows only after offered_rate was recorded above, so the step keeps the rate it ran at.
    rate_ *= settings_.rate_growth;
    // The reference lasts until the next end_step(), whose push_back may reallocate the vector.
    return steps_.back();
}

CapacityResult CapacitySearch::result() const {
    CapacityResult r;
    r.kind = settings_.kind;
    r.steps = steps_.size();
    r.sessions = started_;
    r.step_flows = settings_.step_sessions * ports_;
    if (steps_.empty()) return r;
    const CapacityStep& last = steps_.back();
    const CapacityStep* before = steps_.size() > 1 ? &steps_[steps_.size() - 2] : nullptr;
    r.knee = last.failure != StepFailure::None;
    r.first_failure = last.failure;
    r.flows_held = last.at_end.flows.answered;
    if (settings_.kind == CapacityKind::Flows) {
        // If one step ends with 1000 answered and the next fails at 1500 answered of 2000
        // attempted, the bracket is 1000 to 2000 and flows_held is 1500. A failure in the very
        // first step puts the low end at 0.
        r.flows_low = r.knee ? (before ? before->at_end.flows.answered : 0) : r.flows_held;
        r.flows_high = r.knee ? last.at_end.flows.attempted : r.flows_held;
        return r;
    }
    if (r.knee) {
        r.rate_held = last.achieved_rate;
        r.rate_low = before ? before->offered_rate : 0.0;
        r.rate_high = last.offered_rate;
    } else {
        for (const CapacityStep& s : steps_) r.rate_held = std::max(r.rate_held, s.achieved_rate);
        r.rate_low = r.rate_high = last.offered_rate;
    }
    return r;
}

}  // namespace brindel
