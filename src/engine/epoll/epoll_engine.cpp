#include "engine/epoll/epoll_engine.hpp"

#include "engine/epoll/epoll_loop.hpp"
#include "engine/epoll/epoll_port.hpp"
#include "engine/epoll/epoll_session.hpp"
#include "engine/loop_engine.hpp"

namespace brindel {

namespace {

struct EpollDrivers {
    using Loop = epoll::EpollLoop;
    static constexpr IoEngine kind = IoEngine::Epoll;
    // Readiness says when a socket can be read or written; the calls themselves must not wait.
    static constexpr bool nonblocking_sockets = true;
    static constexpr auto start_session = &epoll::start_session;
    static constexpr auto start_port = &epoll::start_port;
    static constexpr auto close_port = &epoll::close_port;
};

}  // namespace

Result<std::unique_ptr<Engine>> start_epoll_engine(std::size_t loops) {
    return LoopEngine<EpollDrivers>::start(loops);
}

}  // namespace brindel
