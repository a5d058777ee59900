#pragma once
// The adaptive reply deadline (--timeout auto): a smoothed round trip and its
// variation, kept from the replies a session has seen, give the time to wait
// for the next reply the way TCP sets its retransmission timeout (RFC 6298),
// kept between a floor and a ceiling. Plain arithmetic on durations, no clock:
// the session feeds it the round trips it measured and asks for the deadline.

#include <chrono>
#include <cstdint>

namespace brindel {

// The bounds and the weight of the variation of an adaptive deadline.
struct AdaptiveBounds {
    // No deadline is shorter: a silent port costs at least this much.
    std::chrono::nanoseconds floor = std::chrono::milliseconds(20);
    // No deadline is longer; also the deadline before the first round trip,
    // and the end of the window in which a reply still counts as late.
    std::chrono::nanoseconds ceiling = std::chrono::milliseconds(1000);
    // The deadline is the smoothed round trip plus this many times its variation.
    std::uint32_t variation_weight = 4;

    friend bool operator==(const AdaptiveBounds&, const AdaptiveBounds&) = default;
};

// The bounds --timeout auto uses.
inline constexpr AdaptiveBounds auto_deadline_bounds{};

// One session's estimate; 17 bytes, since a walker may run many thousands.
class AdaptiveDeadline {
public:
    // Takes one measured round trip, a late reply's included.
    void sample(std::chrono::nanoseconds rtt);

    // The deadline for the next tracer: the ceiling until the first round
    // trip, then smoothed + weight × variation within the bounds, rounded up
    // to the next step of deadline_steps.
    std::chrono::nanoseconds deadline(const AdaptiveBounds& bounds) const;

    // The smoothed round trip and its variation; zero before the first sample.
    std::chrono::nanoseconds smoothed() const { return smoothed_; }
    std::chrono::nanoseconds variation() const { return variation_; }

private:
    std::chrono::nanoseconds smoothed_{0};
    std::chrono::nanoseconds variation_{0};
    bool sampled_ = false;
};

// The deadlines an adaptive deadline takes: the floor times 5/4 to a power,
// and the ceiling. A loop keeps one deadline list per wait length, each in
// order by pushing at its back; a few fixed steps keep that so, where a
// deadline of any length would have to be sorted in among the others.
std::chrono::nanoseconds deadline_step(std::chrono::nanoseconds wanted, const AdaptiveBounds& bounds);

}  // namespace brindel
