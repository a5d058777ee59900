/*
 * Checks how many buffers a loop gets for a given number of loops, and that commands posted to one
 * running loop from two threads are neither lost nor reordered within a thread.
 */
#include "ring_loop.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io_engine.hpp"

namespace brindel::ring {
namespace {

using namespace std::chrono_literals;

TEST(ring_loop, buffers_per_loop_share_a_process_budget_within_limits) {
    struct Case {
        std::size_t loops;
        unsigned buffers;
    };
    // The counts agree with 4096 divided by the loops, rounded down to a power of two and kept
    // between 256 and 1024: 5 loops give 819, so 512; 64 loops give 64, raised to 256.
    const Case cases[] = {{0, 1024}, {1, 1024}, {4, 1024}, {5, 512}, {8, 512}, {15, 256}, {64, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loops);
        EXPECT_EQ(buffers_per_loop(c.loops), c.buffers);
    }
}

// Commands posted from other threads all run, in the order each thread
// posted them, also when they come faster than the loop takes them.
TEST(ring_loop, commands_from_other_threads_all_run_in_their_order) {
    if (!io_uring_missing().empty()) GTEST_SKIP() << "io_uring does not run here: " << io_uring_missing();
    Result<RingEngine*> engine = RingEngine::start(1);
    ASSERT_TRUE(engine.ok()) << engine.error();
    const std::unique_ptr<RingEngine> owned(engine.value());
    RingLoop& loop = owned->loop(0);
    constexpr int each = 20'000;
    // Starts at -1 so that command 0 passes the check against last[t] + 1.
    std::vector<int> last(2, -1);
    std::atomic<int> out_of_order{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                loop.post([&, t, i] {
                    if (i != last[t] + 1) ++out_of_order;
                    last[t] = i;
                    ++ran;
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    // Joining shows that the commands were posted, not that they ran; the limit turns a lost
    // command into a failure instead of a hang.
    const auto limit = Clock::now() + 20s;
    while (ran.load() < 2 * each && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), 2 * each);
    EXPECT_EQ(out_of_order.load(), 0);
}

}  // namespace
}  // namespace brindel::ring
