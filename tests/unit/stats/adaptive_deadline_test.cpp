#include "stats/adaptive_deadline.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr AdaptiveBounds bounds{20ms, 1000ms, 4};

// The steps a deadline takes, written out: 20 ms times 5/4 to a power, in nanoseconds.
TEST(adaptive_deadline, deadlines_round_up_to_steps_between_floor_and_ceiling) {
    struct Case {
        nanoseconds wanted;
        nanoseconds step;
    };
    const Case cases[] = {
        {0ms, 20ms},           {1ms, 20ms},           {20ms, 20ms},
        {nanoseconds(20'000'001), 25ms}, {25ms, 25ms}, {26ms, nanoseconds(31'250'000)},
        {32ms, nanoseconds(39'062'500)}, {999ms, 1000ms}, {5000ms, 1000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted.count());
        EXPECT_EQ(deadline_step(c.wanted, bounds), c.step);
    }
}

// RFC 6298's rules, figured by hand: the first round trip R sets the smoothed
// value R and the variation R/2; each later one moves the variation a quarter
// towards |smoothed - R| and the smoothed value an eighth towards R.
TEST(adaptive_deadline, the_deadline_follows_smoothed_round_trip_and_variation) {
    AdaptiveDeadline d;
    EXPECT_EQ(d.deadline(bounds), 1000ms) << "before the first round trip: the ceiling";
    d.sample(8ms);
    EXPECT_EQ(d.smoothed(), 8ms);
    EXPECT_EQ(d.variation(), 4ms);
    // 8 + 4 x 4 = 24 ms, up to the step of 25 ms.
    EXPECT_EQ(d.deadline(bounds), 25ms);
    d.sample(16ms);
    // variation 4 - 1 + 8/4 = 5 ms; smoothed 8 - 1 + 2 = 9 ms; 9 + 20 = 29 ms.
    EXPECT_EQ(d.variation(), 5ms);
    EXPECT_EQ(d.smoothed(), 9ms);
    EXPECT_EQ(d.deadline(bounds), nanoseconds(31'250'000));
    // Steady fast round trips take it down to the floor.
    for (int i = 0; i < 100; ++i) d.sample(100us);
    EXPECT_EQ(d.deadline(bounds), 20ms);
    // A slow path takes it up to the ceiling, and no further.
    for (int i = 0; i < 100; ++i) d.sample(3s);
    EXPECT_EQ(d.deadline(bounds), 1000ms);
}

TEST(adaptive_deadline, the_variation_weight_widens_the_deadline) {
    AdaptiveDeadline d;
    d.sample(100ms);
    EXPECT_EQ(d.deadline(AdaptiveBounds{1ms, 10s, 4}), deadline_step(300ms, AdaptiveBounds{1ms, 10s, 4}));
    EXPECT_EQ(d.deadline(AdaptiveBounds{1ms, 10s, 0}), deadline_step(100ms, AdaptiveBounds{1ms, 10s, 0}));
}

}  // namespace
}  // namespace brindel
