#include "datagram_engine.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "bouncer_port.hpp"
#include "io_engine.hpp"
#include "ring_session.hpp"

namespace brindel {

JoinHandle start_walker_session(boost::asio::io_context& loop, boost::asio::ip::udp::socket socket,
                                std::shared_ptr<WalkPlan> plan, std::shared_ptr<WalkerCounters> counters,
                                Sender<WalkResult> results) {
    if (io_engine() == IoEngine::Uring) {
        const int fd = socket.release();
        return start_ring_session(runtime().index_of(loop), fd, std::move(plan), std::move(counters),
                                  std::move(results));
    }
    return spawn_call_on(loop, &run_walker, std::move(socket), std::move(plan), std::move(counters),
                         std::move(results));
}

PortTask start_bouncer_port(boost::asio::io_context& loop, boost::asio::ip::udp::socket socket,
                            std::shared_ptr<BouncerCounters> counters, const PortRules& rules, std::uint16_t port) {
    PortTask p;
    p.loop_ = &loop;
    if (io_engine() == IoEngine::Uring) {
        p.ring_ = start_ring_port(runtime().index_of(loop), socket.release(), std::move(counters), rules, port, p.task_);
        return p;
    }
    p.socket_ = std::make_unique<boost::asio::ip::udp::socket>(std::move(socket));
    p.task_ = spawn_call_on(loop, &run_bouncer_port, *p.socket_, std::move(counters), rules, port);
    return p;
}

void PortTask::close() {
    if (ring_.record != nullptr) return close_ring_port(ring_);
    boost::asio::post(*loop_, [socket = socket_.get()] {
        boost::system::error_code ignored;
        socket->close(ignored);
    });
}

void end_pacing() {
    if (io_engine() == IoEngine::Uring) return end_ring_pacing();
    for (std::size_t i = 0; i < runtime().size(); ++i) {
        boost::asio::post(runtime().loop(i), [] { end_pacing_on_this_loop(); });
    }
}

}  // namespace brindel
