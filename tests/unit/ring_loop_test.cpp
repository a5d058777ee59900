#include "ring_loop.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io_engine.hpp"

namespace brindel::ring {
namespace {

using namespace std::chrono_literals;

// A record that notes when its deadline passed and may queue itself again.
struct Noting final : Record {
    explicit Noting(std::string n, std::vector<std::string>& log) : name(std::move(n)), seen(&log) {}
    void on_completion(unsigned, std::uint16_t, const io_uring_cqe&) override {}
    void on_deadline() override {
        seen->push_back(name);
        if (again) {
            again = false;
            list->push(link, at_again);
        }
    }
    std::string name;
    std::vector<std::string>* seen;
    DeadlineLink link{*this};
    DeadlineList* list = nullptr;
    bool again = false;
    Clock::time_point at_again{};
};

TEST(ring_deadline_list, expires_in_deadline_order_what_is_due_and_leaves_the_rest) {
    std::vector<std::string> seen;
    DeadlineList list(1s, false);
    const Clock::time_point t0 = Clock::now();
    Noting a("a", seen), b("b", seen), c("c", seen), d("d", seen);
    // Mostly in order, as a loop queues them, and one that comes in before the others.
    list.push(a.link, t0 + 10ms);
    list.push(b.link, t0 + 30ms);
    list.push(c.link, t0 + 5ms);
    list.push(d.link, t0 + 20ms);
    list.remove(d.link);
    list.remove(d.link);  // twice is harmless
    EXPECT_EQ(list.front(), t0 + 5ms);

    list.expire(t0 + 10ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "a"}));
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(list.front(), t0 + 30ms);
    EXPECT_EQ(a.link.list, nullptr);

    // A record told of its deadline may queue itself again; a later deadline waits.
    b.list = &list;
    b.again = true;
    b.at_again = t0 + 50ms;
    list.expire(t0 + 40ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(list.front(), t0 + 50ms);
    list.expire(Clock::time_point::max());
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "a", "b", "b"}));
    EXPECT_TRUE(list.empty());
}

TEST(ring_deadline_list, a_link_moves_from_one_list_to_another) {
    std::vector<std::string> seen;
    DeadlineList replies(1s, false), pauses(10ms, true);
    const Clock::time_point t0 = Clock::now();
    Noting a("a", seen);
    replies.push(a.link, t0 + 1s);
    pauses.push(a.link, t0 + 10ms);
    EXPECT_TRUE(replies.empty());
    replies.expire(Clock::time_point::max());
    EXPECT_TRUE(seen.empty());
    pauses.expire(t0 + 10ms);
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(ring_loop, buffers_per_loop_share_a_process_budget_within_limits) {
    struct Case {
        std::size_t loops;
        unsigned buffers;
    };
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

}  // namespace
}  // namespace brindel::ring
