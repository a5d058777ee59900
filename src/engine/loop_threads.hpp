#pragma once
// The loops of an engine, each made on and driven by a thread of its own, so
// that the thread that makes a loop (a ring wants it) is the one that runs
// it. `Loop` has `static Result<std::unique_ptr<Loop>> create(...)`, `run()`
// (until stop) and `stop()` (any thread). What the loops do is theirs.

#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/run_signals.hpp"

namespace brindel {

template <class Loop>
class LoopThreads {
public:
    // Starts `count` loops, each on its own thread and made with `args`;
    // fails with the first loop's failure to be made (those made already are
    // stopped). A thread that cannot be started throws std::system_error.
    template <class... Args>
    static Result<std::unique_ptr<LoopThreads>> start(std::size_t count, const Args&... args) {
        auto threads = std::unique_ptr<LoopThreads>(new LoopThreads());
        for (std::size_t i = 0; i < count; ++i) {
            std::promise<Result<Loop*>> made;
            auto ready = made.get_future();
            threads->threads_.emplace_back([&made, &args...] {
                // The runtime's threads hear the run's signals, never a loop's.
                leave_run_signals_to_the_runtime();
                Result<std::unique_ptr<Loop>> loop = Loop::create(args...);
                if (!loop) {
                    made.set_value(loop.failed());
                    return;
                }
                Loop* l = loop.value().release();
                made.set_value(l);
                l->run();
            });
            Result<Loop*> loop = ready.get();
            if (!loop) {
                threads->threads_.back().join();
                threads->threads_.pop_back();
                return Result<std::unique_ptr<LoopThreads>>::failure(loop.error(), loop.code());
            }
            threads->loops_.emplace_back(loop.value());
        }
        return threads;
    }

    // Stops the loops and waits for their threads; the loops go with it.
    ~LoopThreads() { stop_and_join(); }
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;

    std::size_t size() const { return loops_.size(); }
    Loop& loop(std::size_t i) { return *loops_[i]; }

    // Stops every loop and waits for its thread (other than the calling one).
    void stop_and_join() {
        for (auto& l : loops_) l->stop();
        for (auto& t : threads_) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        }
    }

private:
    LoopThreads() = default;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
};

}  // namespace brindel
