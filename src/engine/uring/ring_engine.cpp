#include "engine/uring/ring_engine.hpp"

#include <utility>

#include "engine/loop_threads.hpp"
#include "engine/uring/ring_loop.hpp"
#include "engine/uring/ring_port.hpp"
#include "engine/uring/ring_session.hpp"

namespace brindel {

namespace {

class RingEngine final : public Engine {
public:
    explicit RingEngine(std::unique_ptr<LoopThreads<ring::RingLoop>> loops) : loops_(std::move(loops)) {}

    IoEngine kind() const override { return IoEngine::Uring; }
    std::size_t loops() const override { return loops_->size(); }

    SessionTask start_session(std::size_t loop, Descriptor socket, std::shared_ptr<WalkPlan> plan,
                              std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> reports) override {
        if (!plan->sessions) plan->sessions.emplace(runtime().loop(0));
        SessionTask started{plan->sessions->handle(), detail::next_task_id()};
        ring::start_session(loops_->loop(loop), loop, started.id, std::move(socket), std::move(plan),
                            std::move(counters), std::move(reports));
        return started;
    }

    PortTask start_port(std::size_t loop, Descriptor socket, std::shared_ptr<BouncerCounters> counters,
                        std::shared_ptr<PortGroup> group, std::uint16_t port) override {
        PortTask p{group->done.handle(), detail::next_task_id(), loop, nullptr};
        p.record = ring::start_port(loops_->loop(loop), p.id, std::move(socket), std::move(counters),
                                    std::move(group), port);
        return p;
    }

    void close_port(const PortTask& port) override { ring::close_port(loops_->loop(port.loop), port.record); }

    void end_pacing() override {
        for (std::size_t i = 0; i < loops_->size(); ++i) {
            loops_->loop(i).post([&l = loops_->loop(i)] { l.deadlines().end_interruptible(); });
        }
    }

    void stop_and_join() override { loops_->stop_and_join(); }

private:
    std::unique_ptr<LoopThreads<ring::RingLoop>> loops_;
};

}  // namespace

Result<std::unique_ptr<Engine>> start_ring_engine(std::size_t loops) {
    auto started = LoopThreads<ring::RingLoop>::start(loops, ring::buffers_per_loop(loops));
    if (!started) return started.failed();
    return std::unique_ptr<Engine>(new RingEngine(std::move(started.value())));
}

}  // namespace brindel
