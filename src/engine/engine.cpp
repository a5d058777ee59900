#include "engine/engine.hpp"

#include "engine/epoll/epoll_engine.hpp"
#include "engine/uring/ring_engine.hpp"
#include "engine/uring/ring_loop.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace brindel {

PortGroup::PortGroup(const PortRules& r) : rules(r), done(runtime().loop(0)) {}

Result<Descriptor> Engine::create_socket(const boost::asio::ip::udp::endpoint& address,
                                         std::optional<std::uint64_t> recv_buffer,
                                         std::optional<std::uint64_t> send_buffer) const {
    // A ring waits for the socket itself: a non-blocking socket would hand it
    // back EAGAIN for a full send buffer instead.
    return create_udp_descriptor(address, recv_buffer, send_buffer, kind() == IoEngine::Epoll);
}

namespace {

// A ring loop sets up its receive buffers lazily, on its first session or
// port, where a failure could only end the run. The buffers of every loop are
// therefore made once at start on rings of the same kind, and released: a
// process whose locked or virtual memory does not cover them learns it here,
// while it can still take epoll. The largest slots the records use (a port's)
// stand for both.
std::string ring_buffers_missing(std::size_t loops) {
    constexpr std::size_t largest_slot = 256;
    constexpr std::size_t largest_reserve = 80;
    std::vector<std::unique_ptr<ring::RingLoop>> trial;
    for (std::size_t i = 0; i < loops; ++i) {
        Result<std::unique_ptr<ring::RingLoop>> made = ring::RingLoop::create();
        if (!made) return made.error();
        try {
            made.value()->buffers(largest_slot, largest_reserve, ring::buffers_per_loop(loops));
        } catch (const std::system_error& e) {
            return e.what();
        }
        trial.push_back(std::move(made.value()));
    }
    return {};
}

}  // namespace

// Starting loop threads throws when a thread cannot be made; that is a
// set-up failure like any other, and the loops already started are joined
// by their owner on the way out.
Result<std::unique_ptr<Engine>> start_engine(IoEngine kind, std::size_t loops) {
    try {
        if (kind == IoEngine::Uring) {
            if (std::string missing = ring_buffers_missing(loops); !missing.empty()) {
                return Result<std::unique_ptr<Engine>>::failure(std::move(missing));
            }
            return start_ring_engine(loops);
        }
        return start_epoll_engine(loops);
    } catch (const std::system_error& e) {
        return Result<std::unique_ptr<Engine>>::failure(
            fmt::format("cannot start a loop thread: {}", e.code().message()), e.code());
    }
}

}  // namespace brindel
