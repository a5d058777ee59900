/*
 * Hides the choice between Asio and io_uring behind one set of calls. create_engine_socket asks
 * io_engine() and fills either the descriptor or the Asio socket; the start functions then go by
 * which one is there, a null socket meaning io_uring. PortTask keeps what its engine needs for
 * closing, and end_pacing reaches the loops of whichever engine runs.
 */
#include "datagram_engine.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "bouncer_port.hpp"
#include "io_engine.hpp"
#include "ring_session.hpp"

namespace brindel {

std::uint16_t EngineSocket::port() const {
    if (!socket) return local_port(descriptor.get());
    // The error_code overload does not throw; on failure the endpoint is a default one and the
    // port reads as 0.
    boost::system::error_code unknown;
    return socket->local_endpoint(unknown).port();
}

Result<EngineSocket> create_engine_socket(boost::asio::io_context& loop, const boost::asio::ip::udp::endpoint& address,
                                          std::optional<std::uint64_t> recv_buffer,
                                          std::optional<std::uint64_t> send_buffer) {
    EngineSocket made;
    made.loop = &loop;
    if (io_engine() == IoEngine::Uring) {
        // The ring waits for the socket itself; a non-blocking socket would
        // hand back EAGAIN for a full send buffer instead.
        Result<Descriptor> d = create_udp_descriptor(address, recv_buffer, send_buffer, false);
        if (!d) return d.failed();
        made.descriptor = std::move(d.value());
        return made;
    }
    Result<boost::asio::ip::udp::socket> s = create_udp_socket(loop.get_executor(), address, recv_buffer, send_buffer);
    if (!s) return s.failed();
    // On the heap the socket keeps its address when the EngineSocket is moved, which
    // start_bouncer_port relies on.
    made.socket = std::make_unique<boost::asio::ip::udp::socket>(std::move(s.value()));
    return made;
}

bool sessions_share_counters() { return io_engine() == IoEngine::Uring; }

SessionTask start_walker_session(EngineSocket socket, std::shared_ptr<WalkPlan> plan,
                                 std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> results) {
    SessionTask started;
    if (!socket.socket) {
        started.id = detail::next_task_id();
        // Read before the call below: arguments are evaluated in no fixed order, so release()
        // could otherwise give up the descriptor first.
        const int family = socket.descriptor.family();
        started.task = start_ring_session(runtime().index_of(*socket.loop), started.id, socket.descriptor.release(),
                                          family, std::move(plan), std::move(counters), std::move(results));
        return started;
    }
    started.task = spawn_call_on(*socket.loop, &run_walker, std::move(*socket.socket), std::move(plan),
                                 std::move(counters), std::move(results));
    started.id = started.task.id();
    return started;
}

PortTask start_bouncer_port(EngineSocket socket, std::shared_ptr<BouncerCounters> counters, PortGroup& group,
                            std::uint16_t port) {
    PortTask p;
    p.loop_ = socket.loop;
    if (!socket.socket) {
        // The first port of a group creates the shared ring state, and later ports reuse it.
        // Nothing locks this, so ports of one group must not be started from several threads at
        // once.
        if (!group.ring_) group.ring_ = std::make_shared<RingPortGroup>(group.rules_, *socket.loop);
        p.task_ = group.ring_->done.handle();
        p.id_ = detail::next_task_id();
        const int family = socket.descriptor.family();
        p.ring_ = start_ring_port(runtime().index_of(*socket.loop), p.id_, socket.descriptor.release(), family,
                                  std::move(counters), group.ring_, port);
        return p;
    }
    // Stored before the task starts, because the task refers to this socket. Moving the PortTask
    // leaves the socket where it is.
    p.socket_ = std::move(socket.socket);
    p.task_ = spawn_call_on(*socket.loop, &run_bouncer_port, *p.socket_, std::move(counters), group.rules_, port);
    p.id_ = p.task_.id();
    return p;
}

// Needs a started port, since loop_ is null in a default-constructed one. The Asio socket is
// closed by a posted handler holding a bare pointer, so the PortTask must outlive that handler and
// the task. Closing aborts a pending wait, upon which run_bouncer_port returns.
void PortTask::close() {
    if (ring_.record != nullptr) return close_ring_port(ring_);
    boost::asio::post(*loop_, [socket = socket_.get()] {
        boost::system::error_code ignored;
        socket->close(ignored);
    });
}

void end_pacing() {
    if (io_engine() == IoEngine::Uring) return end_ring_pacing();
    // Deadline queues are kept per thread, so each loop has to run the call itself; this returns
    // without waiting for them.
    for (std::size_t i = 0; i < runtime().size(); ++i) {
        boost::asio::post(runtime().loop(i), [] { end_pacing_on_this_loop(); });
    }
}

}  // namespace brindel
