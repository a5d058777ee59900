#include "runtime/runtime.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>

#include <sched.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/run_signals.hpp"
#include "runtime/wait_list.hpp"

namespace brindel {

namespace asio = boost::asio;

namespace detail {

// Relaxed order is enough, since ids only have to differ and order no other memory.
TaskId next_task_id() {
    static std::atomic<TaskId> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

struct TaskState {
    TaskState(TaskId i, asio::io_context& l) : id(i), loop(&l) {}

    // Turns the way the task ended into its outcome; a null `e` leaves the default one. An aborted
    // operation counts as a cancellation only if abort() was called, so a task whose own timer or
    // socket was cancelled under it is reported as panicked.
    void finish(std::exception_ptr e) {
        TaskOutcome result;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const boost::system::system_error& err) {
                if (abort_requested.load() && err.code() == asio::error::operation_aborted) {
                    result = {TaskOutcome::Kind::Cancelled, fmt::format("task {} was cancelled", id)};
                } else {
                    result = {TaskOutcome::Kind::Panicked,
                              fmt::format("task {} panicked with message \"{}\"", id, err.what())};
                }
            } catch (const std::exception& err) {
                result = {TaskOutcome::Kind::Panicked,
                          fmt::format("task {} panicked with message \"{}\"", id, err.what())};
            } catch (...) {
                result = {TaskOutcome::Kind::Panicked, fmt::format("task {} panicked", id)};
            }
        }
        // The outcome is stored before `ended` is set, so whoever sees the flag and then takes the
        // mutex reads the final text. Two wake-ups are needed: the wait list serves join(), the
        // atomic's notify serves threads blocked in wait().
        std::lock_guard lock(mutex);
        outcome = std::move(result);
        ended.store(true);
        waiters.wake_all();
        ended.notify_all();
    }

    const TaskId id;
    asio::io_context* const loop;
    asio::cancellation_signal cancel;  // emitted on the task's own loop only
    std::atomic<bool> abort_requested{false};
    std::mutex mutex;
    std::atomic<bool> ended{false};  // set under `mutex`, once `outcome` is final
    TaskOutcome outcome;
    WaitList waiters;
};

// Without `cancellable` no slot is bound to the signal, so a later abort() sets its flag but does
// not interrupt the task.
JoinHandle start_task(asio::io_context& loop, TaskId id, Task task, bool cancellable) {
    auto state = std::make_shared<TaskState>(id, loop);
    // The handler keeps the state, and so the cancellation signal it is bound to, alive.
    auto finish = [state](std::exception_ptr e) { state->finish(e); };
    if (cancellable) {
        asio::co_spawn(loop, std::move(task), asio::bind_cancellation_slot(state->cancel.slot(), std::move(finish)));
    } else {
        asio::co_spawn(loop, std::move(task), std::move(finish));
    }
    return JoinHandle(state);
}

}  // namespace detail

TaskId JoinHandle::id() const { return state_->id; }

bool JoinHandle::is_finished() const { return state_->ended.load(); }

// The coroutine reads `state_` again after the wait, so this handle must outlive the awaitable it
// returned.
asio::awaitable<TaskOutcome> JoinHandle::join() const {
    auto* s = state_.get();
    co_await detail::wait_until(state_, &detail::TaskState::waiters, [s] { return s->ended.load(); });
    std::lock_guard lock(state_->mutex);
    co_return state_->outcome;
}

// Blocks the calling thread. Called on the loop that runs the task, it would keep that task from
// ever finishing.
TaskOutcome JoinHandle::wait() const {
    state_->ended.wait(false);
    std::lock_guard lock(state_->mutex);
    return state_->outcome;
}

// Only posts the request and returns; the task may still finish normally first. The copied state
// keeps the signal alive if the handle is gone by then. The flag is set before the signal is
// emitted because finish() reads it to tell a cancellation from a failure.
void JoinHandle::abort() const {
    auto state = state_;
    asio::post(*state->loop, [state] {
        state->abort_requested = true;
        state->cancel.emit(asio::cancellation_type::terminal);
    });
}

ExternalTask::ExternalTask(asio::io_context& loop)
    : state_(std::make_shared<detail::TaskState>(detail::next_task_id(), loop)) {}

void ExternalTask::finish() const { state_->finish(nullptr); }

Result<std::unique_ptr<Runtime>> Runtime::start(std::size_t workers) {
    if (workers == 0) workers = 1;
    std::unique_ptr<Runtime> rt(new Runtime());
    for (std::size_t i = 0; i < workers; ++i) rt->loops_.push_back(std::make_unique<asio::io_context>(1));
    for (auto& loop : rt->loops_) {
        // A thread that cannot be made (no memory for its stack, a limit on
        // the number of tasks) throws; the runtime then joins those it has.
        try {
            rt->threads_.emplace_back([l = loop.get()] {
                take_run_signals();
                auto guard = asio::make_work_guard(*l);
                for (;;) {
                    try {
                        l->run();
                        return;
                    } catch (...) {
                        // Task bodies are caught by their completion handlers; anything
                        // else escaping a handler must not stop the loop.
                    }
                }
            });
        } catch (const std::system_error& e) {
            const std::size_t started = rt->threads_.size();
            rt->stop_and_join();
            return Result<std::unique_ptr<Runtime>>::failure(
                fmt::format("cannot start worker thread {} of {}: {}", started + 1, workers, e.code().message()),
                e.code());
        }
    }
    return rt;
}

Runtime::~Runtime() { stop_and_join(); }

// Stops every loop before joining any thread, so the threads wind down together. It can be called
// again, as joined threads are no longer joinable, and it skips the calling thread, which cannot
// join itself.
void Runtime::stop_and_join() {
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
}

// Deals the loops out in turn, from any thread: with 3 loops, a counter of 7 picks loop 1.
asio::io_context& Runtime::next_loop() {
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

namespace {

// The processors this process may run on.
std::size_t processors() {
    // The affinity mask comes first because it honours a process restricted to some processors.
    // The call can fail, for one when the kernel's mask is larger than cpu_set_t, and the fallback
    // may itself report 0 for unknown.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

constexpr unsigned long most_workers = 1024;

// BRINDEL_WORKER_THREADS when it is a whole number from 1 to most_workers
// and nothing else (no sign, no blank); 0 otherwise.
std::size_t workers_setting(const char* env) {
    // strtoul would skip leading blanks and accept a sign, so the first character must be a digit;
    // this also turns away an empty string.
    if (env == nullptr || *env < '0' || *env > '9') return 0;
    char* end = nullptr;
    // strtoul reports overflow through errno but does not clear it on success, so an old error has
    // to be wiped first.
    errno = 0;
    const unsigned long n = std::strtoul(env, &end, 10);
    // "8x" fails on the leftover character, "0" and "1025" on the range; "08" passes as 8.
    if (errno != 0 || end == nullptr || *end != '\0' || n == 0 || n > most_workers) return 0;
    return n;
}

}  // namespace

std::size_t worker_count() {
    if (const std::size_t n = workers_setting(std::getenv("BRINDEL_WORKER_THREADS")); n != 0) return n;
    return processors();
}

// Empty when the variable is unset or usable; otherwise the text names the count that
// worker_count() falls back to.
std::string worker_count_warning() {
    const char* env = std::getenv("BRINDEL_WORKER_THREADS");
    if (env == nullptr || workers_setting(env) != 0) return {};
    return fmt::format("Ignoring BRINDEL_WORKER_THREADS=\"{}\": it must be a whole number from 1 to {}; using {} "
                       "worker threads, one per processor available",
                       env, most_workers, processors());
}

namespace {

Runtime* the_runtime = nullptr;

}  // namespace

// Later calls succeed without doing anything. A failed start leaves the pointer null, so another
// call tries again.
Result<void> start_runtime() {
    static std::mutex building;
    std::lock_guard lock(building);
    if (the_runtime != nullptr) return {};
    Result<std::unique_ptr<Runtime>> started = Runtime::start(worker_count());
    if (!started) return started.failed();
    the_runtime = started.value().release();
    // At a normal exit (the program itself ends with end_process), stop the
    // loops and let their threads leave before static objects go away; the
    // runtime itself is left in place so nothing still queued can touch freed memory.
    std::atexit([] { the_runtime->stop_and_join(); });
    return {};
}

// Aborts the process if the runtime cannot be built; a caller that wants to handle the failure
// calls start_runtime() beforehand. The static makes later calls skip its mutex.
Runtime& runtime() {
    static Runtime* const instance = [] {
        if (const Result<void> started = start_runtime(); !started) {
            std::fprintf(stderr, "Failed building the Runtime: %s\n", started.error().c_str());
            std::abort();
        }
        return the_runtime;
    }();
    return *instance;
}

Task sleep_until(Clock::time_point t) {
    // A wait that is already over completes without a trip through the loop, like
    // the other sources, so that first_of's order alone decides between them.
    if (Clock::now() >= t) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

// Not a coroutine itself, so the time runs from this call and not from when the result is awaited.
Task sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

// The first tick is due at once, at the start time. `period` must be positive, as take() divides
// by it.
Ticker::Ticker(const asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), start_(Clock::now()), period_(period), next_(start_) {}

// Consumes nothing: once a tick is due, this completes immediately until take() moves on.
Task Ticker::ready() {
    if (Clock::now() >= next_) co_return;
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
}

void Ticker::take() {
    const auto now = Clock::now();
    next_ += period_;
    // Ticks that were missed are dropped and the rest stay on the original grid. With start 0,
    // period 10 and a tick due at 10 but taken at 35, the next would be 20, which is past, so it
    // becomes (35 / 10 + 1) * 10 = 40.
    if (next_ <= now) next_ = start_ + ((now - start_) / period_ + 1) * period_;
}

Task Ticker::tick() {
    co_await ready();
    take();
}

struct InterruptListener::State {
    explicit State(const asio::any_io_executor& ex) : signals(ex) {}
    asio::signal_set signals;
    mutable std::mutex mutex;
    bool interrupted = false;
    int signal = 0;
    bool stopped = false;
    detail::WaitList waiters;

    // Waits for one signal and arms itself again for the next. The handler holds only a weak
    // pointer, so a pending wait does not keep the state alive after the listener is gone.
    void arm(const std::shared_ptr<State>& self) {
        signals.async_wait([weak = std::weak_ptr<State>(self)](const boost::system::error_code& ec, int number) {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock lock(s->mutex);
            // `stopped` catches a handler that was already queued with a signal when the
            // destructor cancelled the wait.
            if (s->stopped || ec == asio::error::operation_aborted) return;
            // A signal that arrives after an interruption ends the process, with 130 for SIGINT
            // (128 + 2). The mutex is released first because end_process does not return and may
            // spend time flushing the log.
            if (!ec && s->interrupted) {
                lock.unlock();
                end_process(128 + number);
            }
            // A failed wait also counts as an interruption, with signal 0, and is not armed again.
            s->interrupted = true;
            s->signal = ec ? 0 : number;
            s->waiters.wake_all();
            if (!ec) s->arm(s);
        });
    }
};

InterruptListener::InterruptListener(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {
    boost::system::error_code ec;
    state_->signals.add(SIGINT, ec);
    if (!ec) state_->signals.add(SIGTERM, ec);
    if (ec) {
        // Without a listener there is no other way to stop: treat it as interrupted.
        state_->interrupted = true;
        return;
    }
    state_->arm(state_);
}

InterruptListener::~InterruptListener() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    boost::system::error_code ec;
    state_->signals.cancel(ec);
}

// The flag is not reset, so once interrupted this completes for every later waiter too.
Task InterruptListener::ready() {
    auto* s = state_.get();
    return detail::wait_until(state_, &State::waiters, [s] { return s->interrupted; });
}

bool InterruptListener::interrupted() const {
    std::lock_guard lock(state_->mutex);
    return state_->interrupted;
}

// 0 when there was no signal: not interrupted yet, interrupted by interrupt(), or listening
// failed.
int InterruptListener::signal() const {
    std::lock_guard lock(state_->mutex);
    return state_->signal;
}

void InterruptListener::stop_listening() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    boost::system::error_code ec;
    state_->signals.cancel(ec);
    state_->signals.clear(ec);
}

// Leaves the signal number at 0. The next real signal then counts as the second one and ends the
// process.
void InterruptListener::interrupt() {
    std::lock_guard lock(state_->mutex);
    if (state_->interrupted) return;
    state_->interrupted = true;
    state_->waiters.wake_all();
}

namespace {
std::mt19937_64& rng() {
    // One engine per thread needs no lock. Two 32-bit draws are joined into a 64-bit seed.
    thread_local std::mt19937_64 engine{[] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }()};
    return engine;
}
}  // namespace

std::uint64_t random_u64() { return rng()(); }

// _Exit runs neither atexit handlers nor static destructors, so the log and the stdio buffers are
// flushed by hand, and worker threads are not joined.
void end_process(int status) {
    log::flush(log::exit_flush_timeout);
    std::fflush(nullptr);
    std::_Exit(status);
}

// The operator starts its left side first, which wins if both are ready, so a coin toss picks the
// order to keep either from being starved. The index is mapped back to the arguments: 0 for `a`, 1
// for `b`.
asio::awaitable<std::size_t> first_of(Task a, Task b) {
    using namespace asio::experimental::awaitable_operators;
    if (random_u64() & 1) {
        auto r = co_await (std::move(a) || std::move(b));
        co_return r.index();
    }
    auto r = co_await (std::move(b) || std::move(a));
    co_return 1 - r.index();
}

asio::awaitable<std::size_t> first_of(Task a, Task b, Task c) {
    using namespace asio::experimental::awaitable_operators;
    Task t[3] = {std::move(a), std::move(b), std::move(c)};
    // A random rotation gives each task the first place about equally often. With s = 2 the order
    // is c, a, b; if the middle one wins, (2 + 1) % 3 = 0 names `a`.
    const std::size_t s = random_u64() % 3;
    auto r = co_await (std::move(t[s]) || std::move(t[(s + 1) % 3]) || std::move(t[(s + 2) % 3]));
    co_return (s + r.index()) % 3;
}

}  // namespace brindel
