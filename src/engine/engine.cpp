#include "engine/engine.hpp"

#include "engine/epoll/epoll_engine.hpp"
#include "engine/uring/ring_engine.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace brindel {

PortGroup::PortGroup(const PortRules& r) : rules(r), done(runtime().loop(0)) {}

Result<Descriptor> Engine::create_socket(const boost::asio::ip::udp::endpoint& address,
                                         std::optional<std::uint64_t> recv_buffer,
                                         std::optional<std::uint64_t> send_buffer, PortSharing sharing) const {
    // A ring waits for the socket itself: a non-blocking socket would hand it
    // back EAGAIN for a full send buffer instead.
    return create_udp_descriptor(address, recv_buffer, send_buffer, kind() == IoEngine::Epoll, sharing);
}

// Starting loop threads throws when a thread cannot be made; that is a
// set-up failure like any other, and the loops already started are joined
// by their owner on the way out.
Result<std::unique_ptr<Engine>> start_engine(IoEngine kind, std::size_t loops) {
    try {
        if (kind == IoEngine::Uring) return start_ring_engine(loops);
        return start_epoll_engine(loops);
    } catch (const std::system_error& e) {
        return Result<std::unique_ptr<Engine>>::failure(
            fmt::format("cannot start a loop thread: {}", e.code().message()), e.code());
    }
}

}  // namespace brindel
