#pragma once
// The task runtime: one event loop (io_context) per worker thread, tasks placed
// on the loops in turn, numbered by one process-wide counter, and joined through
// handles that tell a normal end from a panic or a cancellation. Timers, the
// interrupt listener and waiting for the first of several events live here too;
// the cross-loop channel is in channel.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/result.hpp"

namespace brindel {

using Task = boost::asio::awaitable<void>;
using TaskId = std::uint64_t;
using Clock = std::chrono::steady_clock;

// How a task ended; the description names the task and, for a panic, its message.
struct TaskOutcome {
    enum class Kind { Finished, Panicked, Cancelled };
    Kind kind = Kind::Finished;
    std::string description;
};

namespace detail {
struct TaskState;
TaskId next_task_id();
}  // namespace detail

// A handle on a started task: ask whether it has ended, wait for its outcome, or cancel it.
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    TaskId id() const;
    bool is_finished() const;
    // Suspends the calling task until this task has ended.
    boost::asio::awaitable<TaskOutcome> join() const;
    // Blocks the calling thread until this task has ended (for the main thread).
    TaskOutcome wait() const;
    // Asks the task to stop: its next wait fails and it ends as cancelled.
    void abort() const;

private:
    std::shared_ptr<detail::TaskState> state_;
};

// A task that runs elsewhere than on a loop (a record of the io_uring
// engine): its handle joins like any task's, and the work says once, from
// any thread, that it has ended. abort() has no effect on it.
class ExternalTask {
public:
    // `loop` is where the handle's abort requests would go.
    explicit ExternalTask(boost::asio::io_context& loop);
    JoinHandle handle() const { return JoinHandle(state_); }
    // The work has ended normally.
    void finish() const;

private:
    std::shared_ptr<detail::TaskState> state_;
};

// N worker threads, each running its own event loop until the runtime is destroyed.
class Runtime {
public:
    // Starts `workers` loops (at least one), each on a thread of its own;
    // fails with why when a thread cannot be started (those started are
    // stopped and joined first).
    static Result<std::unique_ptr<Runtime>> start(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t size() const { return loops_.size(); }
    // The loop the next task goes to; loops are handed out in turn.
    boost::asio::io_context& next_loop();
    boost::asio::io_context& loop(std::size_t i) { return *loops_[i]; }
    // Stops every loop and waits for the worker threads (other than the calling one) to leave it.
    void stop_and_join();

private:
    Runtime() = default;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// Processors available to the process, or BRINDEL_WORKER_THREADS when set to a positive number.
std::size_t worker_count();

// Why BRINDEL_WORKER_THREADS is not used, naming its value and the count used
// instead; empty when it is unset or used.
std::string worker_count_warning();

// Builds the process-wide runtime with worker_count() threads, once; fails
// with why when its threads cannot be started. main calls it before anything
// else needs the runtime, so that the failure is a set-up error.
Result<void> start_runtime();

// The process-wide runtime, built on first use with worker_count() threads
// (a process that cannot build it is aborted: call start_runtime first).
// It is never torn down: the process ends with its loops still running.
Runtime& runtime();

namespace detail {
// A task that is not cancellable costs less per pending operation; abort() then has no effect on it.
JoinHandle start_task(boost::asio::io_context& loop, TaskId id, Task task, bool cancellable = true);
}

namespace detail {
// Keeps the callable, and so whatever a coroutine lambda captured, alive for
// as long as the task runs.
template <class F>
Task own_and_run([[maybe_unused]] std::shared_ptr<F> make, Task task) {
    co_await std::move(task);
}
}  // namespace detail

// Starts `make(id)` as a task on `loop`. `make` receives the task's id and is
// called at once (references it captured need only live until spawn returns);
// it is then kept alive until the task ends, so it may be a coroutine lambda.
template <class F>
JoinHandle spawn_on(boost::asio::io_context& loop, F&& make) {
    const TaskId id = detail::next_task_id();
    auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(make));
    Task task = (*owned)(id);
    return detail::start_task(loop, id, detail::own_and_run(std::move(owned), std::move(task)));
}

// Starts `body(id, args...)` as a task on `loop`: the lean form for the many
// long-lived tasks of a run (bouncer ports, walker sessions). `body` is a
// coroutine function that takes its arguments by value, so nothing else needs
// to be kept alive, and the task cannot be cancelled (abort() has no effect),
// which saves every pending operation its cancellation handler.
template <class... P, class... A>
JoinHandle spawn_call_on(boost::asio::io_context& loop, Task (*body)(TaskId, P...), A&&... args) {
    const TaskId id = detail::next_task_id();
    return detail::start_task(loop, id, body(id, std::forward<A>(args)...), false);
}

// Starts `make(id)` as a task on the next loop of the process-wide runtime.
template <class F>
JoinHandle spawn(F&& make) {
    return spawn_on(runtime().next_loop(), std::forward<F>(make));
}

// Suspends the calling task for `d`, or until `t`.
Task sleep_for(Clock::duration d);
Task sleep_until(Clock::time_point t);

// A periodic timer whose first tick is due at once. Ticks stay on the grid
// start + k * period; a tick handled late is not made up for, the next one is
// the next grid point after the moment the late one was taken.
class Ticker {
public:
    Ticker(const boost::asio::any_io_executor& executor, Clock::duration period);
    // Waits until the next tick is due without taking it (safe to abandon).
    Task ready();
    // Takes the due tick and moves on to the next grid point.
    void take();
    // ready() followed by take().
    Task tick();

private:
    boost::asio::steady_timer timer_;
    Clock::time_point start_;
    Clock::duration period_;
    Clock::time_point next_;
};

// Listens for the end of a run from its creation on: SIGINT or SIGTERM, or an
// end asked for by the program itself (a run's duration is over). The end is
// remembered until the listener goes. A second signal after the first ends
// the process at once, for a user who will not wait for the run to finish.
class InterruptListener {
public:
    explicit InterruptListener(const boost::asio::any_io_executor& executor);
    ~InterruptListener();
    InterruptListener(const InterruptListener&) = delete;
    InterruptListener& operator=(const InterruptListener&) = delete;
    // Waits until the run is to end (safe to abandon).
    Task ready();
    bool interrupted() const;
    // The signal that ended the run, or 0 when the program ended it itself.
    int signal() const;
    // Ends the run from the program (any thread).
    void interrupt();
    // Hears no more signals: later ones go to the other listeners only, and
    // one that comes after the run has ended no longer ends the process. For
    // a program that hands its signals to a listener of a later phase.
    void stop_listening();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Waits until the first of two or three waits completes and returns its index.
// The waits are started in a cyclic order from a randomly chosen one, so that
// when several are ready at once none is preferred. The waits must be safe to
// abandon (they only wait, and take nothing), since the losers are cancelled.
boost::asio::awaitable<std::size_t> first_of(Task a, Task b);
boost::asio::awaitable<std::size_t> first_of(Task a, Task b, Task c);

// Ends the process at once with `status`, after flushing the log (bounded wait) and the standard streams;
// no task is shut down in an orderly way.
[[noreturn]] void end_process(int status);

// A uniformly distributed random 64-bit value.
std::uint64_t random_u64();

}  // namespace brindel
