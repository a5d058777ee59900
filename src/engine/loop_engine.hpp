/*
 * Forwards sessions and ports to a loop the caller picks by index, which must be below loops().
 * Starting one pairs a completion handle and a fresh task id with a driver call that takes over
 * the socket. A port's task also keeps its loop index and record, which closing it needs later.
 * The loops and their threads live as long as the engine object.
 */
#pragma once
// The engine interface over a set of loop threads, written once for both
// engines: `Drivers` names the engine's loop type and the functions that
// start and close its session and port records on one loop
// (epoll_engine.cpp, ring_engine.cpp). What the records do is the drivers'.

#include <cstddef>
#include <memory>
#include <utility>

#include "engine/engine.hpp"
#include "engine/loop_threads.hpp"

namespace brindel {

template <class Drivers>
class LoopEngine final : public Engine {
public:
    using Loop = typename Drivers::Loop;

    // Starts `count` loops, each made with `args`.
    template <class... Args>
    static Result<std::unique_ptr<Engine>> start(std::size_t count, const Args&... args) {
        // Returns once every loop has been made on its thread, or with the first failure, so no
        // engine exists with only some of its loops.
        auto started = LoopThreads<Loop>::start(count, args...);
        if (!started) return started.failed();
        return std::unique_ptr<Engine>(new LoopEngine(std::move(started.value())));
    }

    IoEngine kind() const override { return Drivers::kind; }
    Result<Descriptor> create_socket(const boost::asio::ip::udp::endpoint& address,
                                     std::optional<std::uint64_t> recv_buffer,
                                     std::optional<std::uint64_t> send_buffer) const override {
        return create_udp_descriptor(address, recv_buffer, send_buffer, Drivers::nonblocking_sockets);
    }
    std::size_t loops() const override { return loops_->size(); }

    SessionTask start_session(std::size_t loop, Descriptor socket, std::shared_ptr<WalkPlan> plan,
                              std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> reports) override {
        if (!plan->sessions) plan->sessions.emplace(runtime().loop(0));
        // The handle is taken before the plan is moved into the driver call below; afterwards
        // `plan` is empty.
        SessionTask started{plan->sessions->handle(), detail::next_task_id()};
        Drivers::start_session(loops_->loop(loop), loop, started.id, std::move(socket), std::move(plan),
                               std::move(counters), std::move(reports));
        return started;
    }

    PortTask start_port(std::size_t loop, Descriptor socket, std::shared_ptr<BouncerCounters> counters,
                        std::shared_ptr<PortGroup> group, std::uint16_t port) override {
        PortTask p{group->done.handle(), detail::next_task_id(), loop, nullptr};
        // The record exists only once the driver returns, so it is filled in after the id it is
        // started with.
        p.record = Drivers::start_port(loops_->loop(loop), p.id, std::move(socket), std::move(counters),
                                       std::move(group), port);
        return p;
    }

    void close_port(const PortTask& port) override { Drivers::close_port(loops_->loop(port.loop), port.record); }

    void end_pacing() override {
        for (std::size_t i = 0; i < loops_->size(); ++i) {
            // Posted rather than called, so that each loop's own thread touches its deadlines;
            // this returns without waiting for them.
            loops_->loop(i).post([&l = loops_->loop(i)] { l.deadlines().end_interruptible(); });
        }
    }

    void stop_and_join() override { loops_->stop_and_join(); }

private:
    explicit LoopEngine(std::unique_ptr<LoopThreads<Loop>> loops) : loops_(std::move(loops)) {}

    std::unique_ptr<LoopThreads<Loop>> loops_;
};

}  // namespace brindel
