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
        case StepFailure::Outage: return "outage";
    }
    return "none";
}

double CapacityStep::new_failure_share() const {
    return new_attempted > 0 ? static_cast<double>(new_never_answered()) / static_cast<double>(new_attempted) : 0.0;
}

double CapacityStep::established_loss_share() const {
    return established_settled > 0 ? static_cast<double>(established_lost) / static_cast<double>(established_settled)
                                   : 0.0;
}

namespace {

// Both kinds of flow failing, and within a factor of two of each other, is an outage.
StepFailure judge(const CapacityStep& step, double threshold) {
    const double new_share = step.new_failure_share();
    const double established_share = step.established_loss_share();
    const bool new_failed = step.new_attempted > 0 && new_share > threshold;
    const bool established_failed = step.established_settled > 0 && established_share > threshold;
    if (new_failed && established_failed && 2 * established_share >= new_share && 2 * new_share >= established_share) {
        return StepFailure::Outage;
    }
    if (new_failed) return StepFailure::NewFlows;
    if (established_failed) return StepFailure::EstablishedFlows;
    return StepFailure::None;
}

}  // namespace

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
    step.new_attempted = difference(after.step_flows.attempted, before.step_flows.attempted);
    step.new_answered = difference(after.step_flows.answered, before.step_flows.answered);
    step.established_settled = difference(after.established_settled, before.established_settled);
    step.established_lost = difference(after.established_lost, before.established_lost);
    const double seconds = seconds_of(elapsed);
    step.achieved_rate = seconds > 0 ? static_cast<double>(step.new_answered) / seconds : 0.0;
    step.rtt_p50_us = rtt_p50_us;
    step.rtt_p99_us = rtt_p99_us;
    step.failure = judge(step, settings_.threshold);
    steps_.push_back(step);
    const bool exhausted = started_ >= max_sessions_;
    // A step tried again goes as it went: its rate does not grow.
    if (step.failure == StepFailure::Outage) {
        // A failure just before was the outage's beginning.
        knee_.reset();
        ++outages_in_a_row_;
        if (outages_in_a_row_ >= most_outage_steps || exhausted) done_ = true;
        return steps_.back();
    }
    outages_in_a_row_ = 0;
    if (step.failure != StepFailure::None) {
        if (knee_) {
            done_ = true;
        } else {
            knee_ = steps_.size() - 1;
            done_ = exhausted;
        }
        return steps_.back();
    }
    // It held: a failure before it was passing, the end of a stall.
    knee_.reset();
    done_ = exhausted;
    rate_ *= settings_.rate_growth;
    return steps_.back();
}

// The knee is the first of the two failing steps, and the bracket's lower
// end the last step that held before it, never an outage step between.
CapacityResult CapacitySearch::result() const {
    CapacityResult r;
    r.kind = settings_.kind;
    r.steps = steps_.size();
    r.sessions = started_;
    r.step_flows = settings_.step_sessions * ports_;
    if (steps_.empty()) return r;
    const CapacityStep& last = knee_ ? steps_[*knee_] : steps_.back();
    const CapacityStep* held = nullptr;
    const std::size_t before = knee_ ? *knee_ : steps_.size() - 1;
    for (std::size_t i = before; i-- > 0;) {
        if (steps_[i].failure == StepFailure::None) {
            held = &steps_[i];
            break;
        }
    }
    if (!knee_ && last.failure == StepFailure::Outage) {
        r.outage = true;
        r.outage_steps = outages_in_a_row_;
        r.first_failure = StepFailure::Outage;
        r.flows_held = r.flows_low = r.flows_high = held ? held->at_end.flows.answered : 0;
        if (held) r.rate_held = held->achieved_rate;
        r.rate_low = r.rate_high = held ? held->offered_rate : 0.0;
        return r;
    }
    r.knee = knee_.has_value();
    r.first_failure = knee_ ? last.failure : StepFailure::None;
    r.flows_held = last.at_end.flows.answered;
    if (settings_.kind == CapacityKind::Flows) {
        r.flows_low = r.knee ? (held ? held->at_end.flows.answered : 0) : r.flows_held;
        r.flows_high = r.knee ? std::max(last.at_end.flows.attempted, r.flows_held) : r.flows_held;
        r.flows_low = std::min(r.flows_low, r.flows_held);
        return r;
    }
    if (r.knee) {
        r.rate_failed = last.achieved_rate;
        r.rate_low = held ? held->offered_rate : 0.0;
        r.rate_high = last.offered_rate;
        r.rate_held = std::clamp(last.achieved_rate, r.rate_low, r.rate_high);
    } else {
        for (const CapacityStep& s : steps_) r.rate_held = std::max(r.rate_held, s.achieved_rate);
        r.rate_low = r.rate_high = last.offered_rate;
    }
    return r;
}

}  // namespace brindel
