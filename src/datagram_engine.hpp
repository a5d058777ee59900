#pragma once
// Starts walker sessions and bouncer ports on the datagram engine that the
// process chose (io_engine.hpp): as coroutine tasks on the Asio loops, or as
// records on the io_uring loops that pair with them. Callers make each socket
// with create_engine_socket for the loop its session or port is to run on,
// hand it over, and get back a handle that joins like any task's; what the
// sessions and ports do is in
// walker_session.hpp / ring_session.hpp and bouncer_port.hpp / ring_port.hpp.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bouncer_request.hpp"
#include "channel.hpp"
#include "counters.hpp"
#include "ring_port.hpp"
#include "runtime.hpp"
#include "socket_utils.hpp"
#include "walker_session.hpp"

namespace brindel {

// A bound socket made for the engine that is to serve it on `loop`:
// registered with that Asio loop for epoll, a bare descriptor for io_uring,
// which needs no registration (and so no reactor state per socket).
struct EngineSocket {
    boost::asio::io_context* loop = nullptr;
    Descriptor descriptor;                               // io_uring
    std::unique_ptr<boost::asio::ip::udp::socket> socket;  // epoll

    // The port it is bound to.
    std::uint16_t port() const;
};

// Creates a UDP socket bound to `address` for a session or port on `loop`, as
// create_udp_socket does (and with its failure texts).
Result<EngineSocket> create_engine_socket(boost::asio::io_context& loop, const boost::asio::ip::udp::endpoint& address,
                                          std::optional<std::uint64_t> recv_buffer,
                                          std::optional<std::uint64_t> send_buffer);

// A walker session started on either engine: its task (on io_uring the
// plan's, which joins once all its sessions have ended) and its number in
// log lines ("Walker N").
struct SessionTask {
    JoinHandle task;
    TaskId id = 0;
};

// Whether the sessions of one loop count into one shared record: on
// io_uring they do (a record per session would cost as much as the session),
// on the Asio loops each counts into its own.
bool sessions_share_counters();

// Starts a walker session that takes over `socket`.
SessionTask start_walker_session(EngineSocket socket, std::shared_ptr<WalkPlan> plan,
                                 std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> results);

class PortTask;
class PortGroup;
PortTask start_bouncer_port(EngineSocket socket, std::shared_ptr<BouncerCounters> counters, PortGroup& group,
                            std::uint16_t port);

// What the ports of one bouncer share on either engine: the rules they
// answer by and, on io_uring, the one task handle of them all.
class PortGroup {
public:
    explicit PortGroup(const PortRules& rules) : rules_(rules) {}
    const PortRules& rules() const { return rules_; }

private:
    friend PortTask start_bouncer_port(EngineSocket, std::shared_ptr<BouncerCounters>, PortGroup&, std::uint16_t);
    PortRules rules_;
    std::shared_ptr<RingPortGroup> ring_;
};

// A bouncer port being served on either engine: its task, and how to end it.
// On io_uring the task is the group's, which joins once every port of the
// group has ended.
class PortTask {
public:
    PortTask() = default;
    const JoinHandle& task() const { return task_; }
    // The port's number in log lines ("Bouncer id N").
    TaskId id() const { return id_; }
    // Ends the port (any thread, once): its socket is closed on the loop that
    // serves it, which ends the task and frees the port.
    void close();

private:
    friend PortTask start_bouncer_port(EngineSocket, std::shared_ptr<BouncerCounters>, PortGroup&, std::uint16_t);
    JoinHandle task_;
    TaskId id_ = 0;
    boost::asio::io_context* loop_ = nullptr;
    // The Asio task's socket, which it holds by reference while it runs.
    std::unique_ptr<boost::asio::ip::udp::socket> socket_;
    RingPortHandle ring_;
};

// Starts serving `socket`, bound to `port`, as one of `group`, taking it over.
PortTask start_bouncer_port(EngineSocket socket, std::shared_ptr<BouncerCounters> counters, PortGroup& group,
                            std::uint16_t port);

// Ends the pacing waits of the sessions on every loop of the engine, so that a
// stopping run need not wait for them (call it once the plan is stopping).
void end_pacing();

}  // namespace brindel
