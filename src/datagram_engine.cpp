#include "datagram_engine.hpp"

#include <utility>

#include <boost/asio/post.hpp>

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

void end_pacing() {
    if (io_engine() == IoEngine::Uring) return end_ring_pacing();
    for (std::size_t i = 0; i < runtime().size(); ++i) {
        boost::asio::post(runtime().loop(i), [] { end_pacing_on_this_loop(); });
    }
}

}  // namespace brindel
