#pragma once
// The datagram engine seam: one interface that starts walker sessions and
// bouncer ports on an engine's loops and stops them, with an epoll
// implementation (epoll_engine.hpp) and an io_uring one (ring_engine.hpp).
// main chooses the engine once (io_engine.hpp) and passes it down; nothing
// else knows which one runs. What sessions and ports do is walker_session.hpp
// and bouncer_answer.hpp; the engines only drive them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "bouncer/bouncer_answer.hpp"
#include "runtime/channel.hpp"
#include "stats/counters.hpp"
#include "engine/io_engine.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"
#include "walker/walk_plan.hpp"

namespace brindel {

// A walker session started on an engine: its task (the plan's, which joins
// once all its sessions have ended) and its number in log lines ("Walker N").
struct SessionTask {
    JoinHandle task;
    TaskId id = 0;
};

// What the ports of one bouncer share: the rules they answer by, and one
// task handle that joins once every one of them has ended (a task state per
// port would cost more than the port itself).
struct PortGroup {
    explicit PortGroup(const PortRules& r);
    PortRules rules;
    ExternalTask done;

    // A port of the group has started (the thread that starts ports).
    void port_started() { live_.fetch_add(1, std::memory_order_relaxed); }
    // A port of the group has gone with its socket (its loop's thread); the
    // last one ends the group's task.
    void port_gone() {
        if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) done.finish();
    }

private:
    std::atomic<std::size_t> live_{0};
};

// A bouncer port being served: its task (the group's) and how to end it.
struct PortTask {
    JoinHandle task;
    // The port's number in log lines ("Bouncer id N").
    TaskId id = 0;
    std::size_t loop = 0;
    void* record = nullptr;
};

class Engine {
public:
    virtual ~Engine() = default;

    // Which engine this is.
    virtual IoEngine kind() const = 0;
    // The number of its loops, each on a thread of its own.
    virtual std::size_t loops() const = 0;

    // Creates a UDP socket bound to `address` as this engine needs it, as
    // create_udp_descriptor does (and with its failure texts).
    virtual Result<Descriptor> create_socket(const boost::asio::ip::udp::endpoint& address,
                                             std::optional<std::uint64_t> recv_buffer,
                                             std::optional<std::uint64_t> send_buffer) const = 0;

    // Starts a walker session on loop `loop` that takes over `socket`.
    // `counters` may be shared with other sessions of the same loop. Sessions
    // of one plan are started from one thread.
    virtual SessionTask start_session(std::size_t loop, Descriptor socket, std::shared_ptr<WalkPlan> plan,
                                      std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> reports) = 0;

    // Starts serving `socket`, bound to `port`, on loop `loop` as one of `group`, taking it over.
    virtual PortTask start_port(std::size_t loop, Descriptor socket, std::shared_ptr<BouncerCounters> counters,
                                std::shared_ptr<PortGroup> group, std::uint16_t port) = 0;

    // Ends a port (any thread, once): it answers what it has taken, then its
    // socket is closed on its loop, and the port goes.
    virtual void close_port(const PortTask& port) = 0;

    // Ends the pacing waits of the sessions on every loop, so that a stopping
    // run need not wait for them (call it once the plan is stopping).
    virtual void end_pacing() = 0;

    // Stops every loop and waits for its thread.
    virtual void stop_and_join() = 0;
};

// Starts the engine `kind` with `loops` loops; fails with the reason.
Result<std::unique_ptr<Engine>> start_engine(IoEngine kind, std::size_t loops);

// The engine the process runs and why it was chosen.
struct ChosenEngine {
    std::unique_ptr<Engine> engine;
    EngineChoice choice;
};

// Chooses the engine once, at start-up, and starts it with `loops` loops:
// `asked` is BRINDEL_IO_ENGINE's value (null when unset), which forces one;
// otherwise io_uring where it runs, and epoll where it does not or cannot be
// set up for this run (rings or buffers beyond the memory limits). Fails
// with the start-up error's text, before anything is served or sent.
Result<ChosenEngine> start_chosen_engine(const char* asked, std::size_t loops);

}  // namespace brindel
