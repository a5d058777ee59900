#include "stats/adaptive_deadline.hpp"

#include <algorithm>

namespace brindel {

// RFC 6298's gains, 1/8 for the round trip and 1/4 for its variation, in
// integer nanoseconds: the first sample sets the round trip and half of it
// as the variation, so that one reply does not pin the deadline to itself.
void AdaptiveDeadline::sample(std::chrono::nanoseconds rtt) {
    rtt = std::max(rtt, std::chrono::nanoseconds(0));
    if (!sampled_) {
        smoothed_ = rtt;
        variation_ = rtt / 2;
        sampled_ = true;
        return;
    }
    const std::chrono::nanoseconds error = rtt > smoothed_ ? rtt - smoothed_ : smoothed_ - rtt;
    variation_ = variation_ - variation_ / 4 + error / 4;
    smoothed_ = smoothed_ - smoothed_ / 8 + rtt / 8;
}

std::chrono::nanoseconds AdaptiveDeadline::deadline(const AdaptiveBounds& bounds) const {
    if (!sampled_) return bounds.ceiling;
    // Cut at the ceiling first, so that the product cannot overflow.
    const auto spread = std::min(variation_, bounds.ceiling) * bounds.variation_weight;
    return deadline_step(std::min(smoothed_, bounds.ceiling) + spread, bounds);
}

std::chrono::nanoseconds deadline_step(std::chrono::nanoseconds wanted, const AdaptiveBounds& bounds) {
    std::chrono::nanoseconds step = std::max(bounds.floor, std::chrono::nanoseconds(1));
    while (step < wanted && step < bounds.ceiling) step += std::max(step / 4, std::chrono::nanoseconds(1));
    return std::min(step, bounds.ceiling);
}

}  // namespace brindel
