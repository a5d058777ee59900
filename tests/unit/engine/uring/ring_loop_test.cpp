/*
 * Checks how many buffers a ring loop gets for a given number of loops.
 */
#include "engine/uring/ring_loop.hpp"

#include <gtest/gtest.h>

namespace brindel::ring {
namespace {

TEST(ring_loop, buffers_per_loop_share_a_process_budget_within_limits) {
    struct Case {
        std::size_t loops;
        unsigned buffers;
    };
    // The rows fit 4096 divided by the loops, rounded down to a power of two and kept within 256
    // to 1024: five loops give 819, so 512.
    const Case cases[] = {{0, 1024}, {1, 1024}, {4, 1024}, {5, 512}, {8, 512}, {15, 256}, {64, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loops);
        EXPECT_EQ(buffers_per_loop(c.loops), c.buffers);
    }
}

}  // namespace
}  // namespace brindel::ring
