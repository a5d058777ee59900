/*
 * Exercises tasks, channels, selection, tickers, interrupts and the worker count against the real
 * process-wide runtime. The test thread spawns coroutines onto the loops and blocks on their
 * handles, while code inside a task awaits instead, so that its loop stays free. Checks that need
 * a coroutine go through run_task, and let_run gives a loop time to reach a known point without
 * sleeping. The worker count tests change an environment variable of the whole process and unset
 * it again when they end.
 */
#include "runtime/runtime.hpp"

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "waiting.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;

// Blocks until every handler queued on `loop` before this call has run: a
// task there that was going to move on without waiting for anything has done so.
void let_run(boost::asio::io_context& loop) {
    std::promise<void> reached;
    // Call this from a thread that is not running `loop`: blocked here, that thread could not run
    // the handler it waits for.
    boost::asio::post(loop, [&] { reached.set_value(); });
    ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
}

// Runs `body` as a task and blocks until it has ended; fails the test on a panic.
template <class F>
void run_task(F&& body) {
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
    // Capturing `body` by reference works because wait() below keeps this call, and with it the
    // caller's lambda, alive until the task has ended.
    auto handle = spawn([&](TaskId) { return body(); });
    const auto outcome = handle.wait();
    ASSERT_EQ(outcome.kind, TaskOutcome::Kind::Finished) << outcome.description;
}

TEST(runtime, task_ids_rise_in_start_order) {
    std::vector<TaskId> ids;
    std::vector<JoinHandle> handles;
    for (int i = 0; i < 5; ++i) handles.push_back(spawn([](TaskId) -> Task { co_return; }));
    for (auto& h : handles) {
        h.wait();
        ids.push_back(h.id());
    }
    // Expects ids without gaps, so nothing else may spawn a task while the loop above starts its
    // five.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    EXPECT_GE(ids.front(), 1u);
}

TEST(runtime, tasks_are_placed_on_every_loop_in_turn) {
    const std::size_t n = runtime().size();
    std::set<std::thread::id> threads;
    std::mutex m;
    std::vector<JoinHandle> handles;
    // Exactly n tasks for n loops: the set reaches n threads only if no two tasks land on the same
    // one, whichever loop comes first.
    for (std::size_t i = 0; i < n; ++i) {
        handles.push_back(spawn([&](TaskId) -> Task {
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
            co_return;
        }));
    }
    for (auto& h : handles) h.wait();
    EXPECT_EQ(threads.size(), n);
}

TEST(runtime, join_reports_normal_end_panic_and_cancellation) {
    auto normal = spawn([](TaskId) -> Task { co_return; });
    auto panicking = spawn([](TaskId) -> Task {
        // Suspends before throwing, so that the panic comes out of a resumed task and not out of
        // its start.
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    });
    // An hour outlasts the test, so the abort below is what ends this task.
    auto sleeping = spawn([](TaskId) -> Task { co_await sleep_for(1h); });

    EXPECT_EQ(normal.wait().kind, TaskOutcome::Kind::Finished);

    const auto p = panicking.wait();
    EXPECT_EQ(p.kind, TaskOutcome::Kind::Panicked);
    EXPECT_EQ(p.description, "task " + std::to_string(panicking.id()) + " panicked with message \"boom\"");

    EXPECT_FALSE(sleeping.is_finished());
    sleeping.abort();
    const auto c = sleeping.wait();
    EXPECT_EQ(c.kind, TaskOutcome::Kind::Cancelled);
    EXPECT_EQ(c.description, "task " + std::to_string(sleeping.id()) + " was cancelled");
    EXPECT_TRUE(sleeping.is_finished());
}

TEST(runtime, a_task_awaits_another_task_on_another_loop) {
    run_task([]() -> Task {
        auto other = spawn([](TaskId) -> Task { co_await sleep_for(20ms); });
        // join() suspends this task, whereas wait() would block the thread of its loop; the test
        // therefore also ends where both tasks share a loop.
        const auto outcome = co_await other.join();
        EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Finished);
        EXPECT_TRUE(other.is_finished());
    });
}

TEST(channel, send_waits_for_room_across_loops) {
    auto [tx, rx] = make_channel<int>(2);
    std::atomic<int> sent{0};
    auto& loop = runtime().loop(0);
    auto producer = spawn_on(loop, [&, tx = std::move(tx)](TaskId) mutable -> Task {
        // The sender is a parameter of the inner coroutine, so it lives in that coroutine's frame
        // and goes when the coroutine does. As tx was moved all the way in, no other sender keeps
        // the channel open afterwards.
        return [](Sender<int> s, std::atomic<int>& count) -> Task {
            for (int i = 0; i < 10; ++i) {
                EXPECT_TRUE(co_await s.send(i));
                ++count;
            }
        }(std::move(tx), sent);
    });
    // The count rises after a send has completed, so 2 means that values 0 and 1 are in the
    // channel and the send of 2 comes next.
    ASSERT_TRUE(test::eventually([&] { return sent.load() == 2; }));
    // The producer's loop gets to run twice more; the third send still waits.
    let_run(loop);
    let_run(loop);
    EXPECT_EQ(sent.load(), 2);  // the channel holds two

    run_task([&]() -> Task {
        for (int i = 0; i < 10; ++i) {
            auto v = co_await rx.receive();
            EXPECT_EQ(v, i);
        }
        // The producer's sender is gone once it has ended: the channel is closed.
        co_await producer.join();
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
        EXPECT_TRUE(rx.closed());
    });
}

TEST(channel, send_fails_once_the_receiver_is_gone) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.try_send(1), SendResult::Sent);
    EXPECT_EQ(tx.try_send(2), SendResult::Full);
    {
        // Moving the receiver into this block destroys it at the closing brace, while tx lives on.
        auto gone = std::move(rx);
    }
    // Nobody received the 1 that made the channel full, yet a missing receiver is reported as
    // Closed, not as Full.
    EXPECT_EQ(tx.try_send(3), SendResult::Closed);
    run_task([&, s = tx]() -> Task {
        // The captured s is const, as the lambda is not mutable; the copy is not, and it lives in
        // the coroutine's frame across the await.
        auto copy = s;
        EXPECT_FALSE(co_await copy.send(4));
    });
}

TEST(channel, a_waiting_sender_is_released_when_the_receiver_goes) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), SendResult::Sent);
    auto& loop = runtime().loop(0);
    // Captures a copy of tx, so that a sender remains in the test and the release can only be due
    // to the receiver going.
    auto blocked = spawn_on(loop, [s = tx](TaskId) mutable -> Task {
        return [](Sender<int> sender) -> Task { EXPECT_FALSE(co_await sender.send(2)); }(std::move(s));
    });
    // The task has started and reached its send, which waits for room.
    let_run(loop);
    let_run(loop);
    EXPECT_FALSE(blocked.is_finished());
    { auto gone = std::move(rx); }
    EXPECT_EQ(blocked.wait().kind, TaskOutcome::Kind::Finished);
}

TEST(select, the_ready_source_wins_and_the_loser_takes_nothing) {
    auto [tx, rx] = make_channel<int>(4);
    run_task([&]() -> Task {
        auto ex = co_await boost::asio::this_coro::executor;
        Ticker slow(ex, 1h);
        // The first tick is due at once; left in place, it would make the ticker a ready source
        // too and the winner uncertain.
        slow.take();  // next tick an hour away
        EXPECT_EQ(tx.try_send(7), SendResult::Sent);
        const auto winner = co_await first_of(slow.ready(), rx.ready());
        // The winner is the position among the arguments: 0 for the ticker, 1 for the channel.
        EXPECT_EQ(winner, 1u);
        // The channel's value is still there: the wait took nothing.
        EXPECT_EQ(rx.try_receive(), 7);
    });
}

TEST(select, no_source_is_preferred_when_both_are_ready) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), SendResult::Sent);
    run_task([&]() -> Task {
        InterruptListener unused(co_await boost::asio::this_coro::executor);
        int wins[3] = {0, 0, 0};
        for (int i = 0; i < 200; ++i) {
            // Waiting for rx.ready() does not take the value, so the channel stays ready through
            // all 200 rounds.
            ++wins[co_await first_of(sleep_for(0ms), rx.ready(), sleep_for(0ms))];
        }
        // An even choice gives each source about 67 wins of 200; more than 20 leaves room for
        // chance but fails if one source is mostly passed over.
        for (int w : wins) EXPECT_GT(w, 20);
    });
}

TEST(ticker, first_tick_is_due_at_once) {
    run_task([]() -> Task {
        Ticker ticker(co_await boost::asio::this_coro::executor, 1h);
        // Long before the first period is over.
        EXPECT_EQ(co_await first_of(ticker.tick(), sleep_for(30s)), 0u);
    });
}

TEST(ticker, missed_ticks_are_skipped) {
    run_task([]() -> Task {
        auto ex = co_await boost::asio::this_coro::executor;
        // Taken before the ticker is made, so that the ticker's grid cannot begin earlier than
        // `start` and the lower bound below holds.
        const auto start = Clock::now();
        Ticker ticker(ex, 50ms);
        co_await ticker.tick();
        // Hold the task up for more than three periods (the hold is what is
        // tested): the late tick is taken, and the one after it is due on the
        // grid point after the hold, not at once as a made-up tick would be.
        std::this_thread::sleep_for(170ms);
        co_await ticker.tick();
        co_await ticker.tick();
        // The hold passes the grid points at 50, 100 and 150 ms. The first tick after it is late
        // and returns at once, the second waits for 200 ms; ticks made up for the missed ones
        // would end this at about 170 ms.
        EXPECT_GE(Clock::now() - start, 200ms);
    });
}

TEST(interrupt, sigint_is_seen_by_the_listener) {
    run_task([]() -> Task {
        // The listener has to exist before the signal is raised, as the default action of SIGINT
        // ends the process.
        InterruptListener listener(co_await boost::asio::this_coro::executor);
        EXPECT_FALSE(listener.interrupted());
        std::raise(SIGINT);
        const auto winner = co_await first_of(listener.ready(), sleep_for(5s));
        EXPECT_EQ(winner, 0u);
        EXPECT_TRUE(listener.interrupted());
    });
}

TEST(runtime, a_worker_count_that_is_not_used_is_warned_of_with_its_value) {
    unsetenv("BRINDEL_WORKER_THREADS");
    // Read while the variable is unset, this is the count that each refused value must fall back
    // to.
    const std::size_t processors = worker_count();
    const std::string instead = fmt::format(
        "\": it must be a whole number from 1 to 1024; using {} worker threads, one per processor available", processors);
    struct Case {
        const char* value;
        bool warned;
    };
    // Refused are values out of range, such as 0 and 1025, and those with anything besides digits,
    // even one space or a plus sign; 1024 is the largest accepted.
    const Case cases[] = {{"0", true},    {"-1", true}, {"abc", true}, {"4 ", true}, {"1025", true},
                          {" 4", true},   {"+4", true}, {"", true},    {"4", false}, {"1024", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("BRINDEL_WORKER_THREADS=\"") + c.value + "\"");
        setenv("BRINDEL_WORKER_THREADS", c.value, 1);
        EXPECT_EQ(worker_count_warning(),
                  c.warned ? std::string("Ignoring BRINDEL_WORKER_THREADS=\"") + c.value + instead : std::string());
        if (c.warned) {
            EXPECT_EQ(worker_count(), processors);
        }
    }
    unsetenv("BRINDEL_WORKER_THREADS");
    EXPECT_EQ(worker_count_warning(), "");
}

TEST(runtime, worker_count_follows_the_environment) {
    setenv("BRINDEL_WORKER_THREADS", "3", 1);
    // The variable is read again on each call: the same process sees 3 here and the fallback after
    // the next setenv.
    EXPECT_EQ(worker_count(), 3u);
    setenv("BRINDEL_WORKER_THREADS", "zero", 1);
    EXPECT_GE(worker_count(), 1u);
    unsetenv("BRINDEL_WORKER_THREADS");
}

}  // namespace
}  // namespace brindel
