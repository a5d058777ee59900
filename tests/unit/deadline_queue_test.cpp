/*
 * Checks, with real sockets and the real clock, that a DeadlineQueue ends a pending receive when
 * the deadline of its entry comes. Each test is a coroutine that pushes the entries of its
 * waiters, then awaits a receive raced against a longer sleep, so that a deadline that fails to
 * fire cannot hang it. Afterwards it checks which entries expired and when the receives ended.
 */
#include "deadline_queue.hpp"

#include <array>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "socket_utils.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

// A socket waiting for a datagram that never comes, and when its wait ended.
struct Waiter {
    // Port 0 lets the system pick a free port, so several waiters can exist side by side.
    explicit Waiter(const asio::any_io_executor& ex)
        : socket(std::move(create_udp_socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0), std::nullopt,
                                             std::nullopt)
                               .value())),
          entry(socket) {}
    Task wait() {
        std::array<std::byte, 32> buffer{};
        udp::endpoint from;
        // as_tuple returns the error as a value instead of throwing it, so the end time is
        // recorded also when the receive is cut off.
        co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        ended = Clock::now();
    }
    udp::socket socket;
    // Declared after the socket because members are built in that order and the entry is
    // constructed from the finished socket.
    DeadlineQueue::Entry entry;
    std::optional<Clock::time_point> ended;
};

template <class F>
void run_on_a_loop(F&& body) {
    auto handle = spawn(std::forward<F>(body));
    const auto outcome = handle.wait();
    // A failed EXPECT in the body does not change the outcome; this check catches a body that
    // ended in any other way than by finishing.
    ASSERT_EQ(outcome.kind, TaskOutcome::Kind::Finished) << outcome.description;
}

TEST(deadline_queue, entries_expire_in_order_and_removed_ones_never) {
    run_on_a_loop([](TaskId) -> Task {
        const auto ex = co_await asio::this_coro::executor;
        DeadlineQueue queue(ex);
        Waiter first(ex), removed(ex), last(ex);
        // Taken before the pushes and used for every deadline, so the lower bounds below need no
        // tolerance.
        const auto start = Clock::now();
        queue.push(first.entry, start + 40ms);
        queue.push(removed.entry, start + 60ms);
        queue.push(last.entry, start + 80ms);
        queue.remove(removed.entry);
        co_await first_of(first.wait(), sleep_for(2s));
        co_await first_of(last.wait(), sleep_for(2s));
        EXPECT_TRUE(first.entry.expired());
        EXPECT_TRUE(last.entry.expired());
        EXPECT_FALSE(removed.entry.expired());
        EXPECT_TRUE(first.ended && last.ended);
        // EXPECT_TRUE does not stop the test, and ASSERT_TRUE cannot be used in a coroutine
        // because it expands to a plain return, so the optionals are guarded here.
        if (first.ended && last.ended) {
            EXPECT_GE(*first.ended - start, 40ms);
            EXPECT_GE(*last.ended - start, 80ms);
            // One second lies below the two-second sleep, so a receive ended by the sleep would
            // not pass.
            EXPECT_LT(*last.ended - start, 1s);
        }
    });
}

TEST(deadline_queue, removing_the_front_keeps_the_others_on_time) {
    run_on_a_loop([](TaskId) -> Task {
        const auto ex = co_await asio::this_coro::executor;
        DeadlineQueue queue(ex);
        Waiter front(ex), next(ex);
        const auto start = Clock::now();
        queue.push(front.entry, start + 30ms);
        queue.push(next.entry, start + 50ms);
        queue.remove(front.entry);  // settled before its deadline
        co_await first_of(next.wait(), sleep_for(2s));
        EXPECT_FALSE(front.entry.expired());
        EXPECT_TRUE(next.entry.expired());
        EXPECT_TRUE(next.ended);
        if (next.ended) {
            EXPECT_GE(*next.ended - start, 50ms);
        }
        // An entry pushed again starts afresh: not expired until its new deadline.
        queue.push(next.entry, Clock::now() + 1h);
        EXPECT_FALSE(next.entry.expired());
        // The waiters are declared after the queue and destroyed before it, so the entry with an
        // hour left is taken out first.
        queue.remove(next.entry);
    });
}


// A pause that comes a little out of order still ends at its own deadline,
// not behind the later one before it.
TEST(deadline_queue, an_earlier_deadline_pushed_after_a_later_one_expires_first) {
    run_on_a_loop([](TaskId) -> Task {
        const auto ex = co_await asio::this_coro::executor;
        DeadlineQueue queue(ex);
        Waiter late(ex), early(ex);
        const auto start = Clock::now();
        queue.push(late.entry, start + 3s);
        queue.push(early.entry, start + 40ms);
        // The bound lies beyond the late deadline: an early entry stuck behind the late one would
        // end with late expired too, which the check on late catches.
        co_await first_of(early.wait(), sleep_for(10s));
        EXPECT_TRUE(early.entry.expired());
        EXPECT_FALSE(late.entry.expired());
        EXPECT_TRUE(early.ended);
        if (early.ended) {
            EXPECT_GE(*early.ended - start, 40ms);
        }
        queue.remove(late.entry);
    });
}

}  // namespace
}  // namespace brindel
