#include "runtime/deadline_list.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using namespace std::chrono_literals;

// A waiter that notes when its deadline passed and may queue itself again.
struct Noting final : DeadlineWaiter {
    explicit Noting(std::string n, std::vector<std::string>& log) : name(std::move(n)), seen(&log) {}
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

TEST(deadline_list, expires_in_deadline_order_what_is_due_and_leaves_the_rest) {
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
    EXPECT_TRUE(list.first(c.link));

    list.expire(t0 + 10ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "a"}));
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(list.front(), t0 + 30ms);
    EXPECT_EQ(a.link.list, nullptr);

    // A waiter told of its deadline may queue itself again; a later deadline waits.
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

TEST(deadline_list, a_link_moves_from_one_list_to_another) {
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

// A list of its own is never one that list() hands out, and its earliest
// deadline is the loop's like any other list's.
TEST(deadline_list, a_list_of_its_own_counts_for_the_loop_and_is_shared_with_no_one) {
    std::vector<std::string> seen;
    LoopDeadlines loop;
    DeadlineList& own = loop.own_list();
    EXPECT_NE(&loop.list(Clock::duration::zero()), &own);
    EXPECT_NE(&loop.own_list(), &own);
    const Clock::time_point t0 = Clock::now();
    Noting a("a", seen), b("b", seen);
    loop.list(1s).push(a.link, t0 + 1s);
    EXPECT_EQ(loop.next(), t0 + 1s);
    own.push(b.link, t0 + 5ms);
    EXPECT_EQ(loop.next(), t0 + 5ms);
    loop.end_interruptible();
    EXPECT_TRUE(seen.empty()) << "a list of its own is not cut short";
    loop.expire(t0 + 5ms);
    EXPECT_EQ(seen, std::vector<std::string>{"b"});
    EXPECT_EQ(loop.next(), t0 + 1s);
}

}  // namespace
}  // namespace brindel
