#include "engine/loop_threads.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/epoll/epoll_loop.hpp"
#include "engine/io_engine.hpp"
#include "engine/uring/ring_loop.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;

// Commands posted from other threads all run, in the order each thread
// posted them, also when they come faster than the loop takes them.
template <class Loop, class... Args>
void commands_from_other_threads_all_run_in_their_order(const Args&... args) {
    auto started = LoopThreads<Loop>::start(1, args...);
    ASSERT_TRUE(started.ok()) << started.error();
    Loop& loop = started.value()->loop(0);
    constexpr int each = 20'000;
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
    const auto limit = Clock::now() + 20s;
    while (ran.load() < 2 * each && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), 2 * each);
    EXPECT_EQ(out_of_order.load(), 0);
}

TEST(ring_loop, commands_from_other_threads_all_run_in_their_order) {
    if (!io_uring_missing().empty()) GTEST_SKIP() << "io_uring does not run here: " << io_uring_missing();
    commands_from_other_threads_all_run_in_their_order<ring::RingLoop>(ring::buffers_per_loop(1));
}

TEST(epoll_loop, commands_from_other_threads_all_run_in_their_order) {
    commands_from_other_threads_all_run_in_their_order<epoll::EpollLoop>();
}

// A loop's wait ends at the earliest deadline of its lists, which are its
// only timer: a deadline queued from a command expires on time, without any
// other event to wake the loop.
template <class Loop, class... Args>
void a_deadline_wakes_the_loop_by_itself(const Args&... args) {
    struct Waiter final : DeadlineWaiter {
        void on_deadline() override { fired.store(Clock::now()); }
        std::atomic<Clock::time_point> fired{Clock::time_point{}};
        DeadlineLink link{*this};
    };
    auto started = LoopThreads<Loop>::start(1, args...);
    ASSERT_TRUE(started.ok()) << started.error();
    Loop& loop = started.value()->loop(0);
    Waiter waiter;
    const Clock::time_point due = Clock::now() + 50ms;
    loop.post([&] { loop.deadlines().list(50ms).push(waiter.link, due); });
    const auto limit = Clock::now() + 20s;
    while (waiter.fired.load() == Clock::time_point{} && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_GE(waiter.fired.load(), due);
}

TEST(ring_loop, a_deadline_wakes_the_loop_by_itself) {
    if (!io_uring_missing().empty()) GTEST_SKIP() << "io_uring does not run here: " << io_uring_missing();
    a_deadline_wakes_the_loop_by_itself<ring::RingLoop>(ring::buffers_per_loop(1));
}

TEST(epoll_loop, a_deadline_wakes_the_loop_by_itself) {
    a_deadline_wakes_the_loop_by_itself<epoll::EpollLoop>();
}

}  // namespace
}  // namespace brindel
