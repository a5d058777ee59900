#include "engine/uring/ring_engine.hpp"

#include "engine/loop_engine.hpp"
#include "engine/uring/ring_loop.hpp"
#include "engine/uring/ring_port.hpp"
#include "engine/uring/ring_session.hpp"

namespace brindel {

namespace {

struct RingDrivers {
    using Loop = ring::RingLoop;
    static constexpr IoEngine kind = IoEngine::Uring;
    // A ring waits for the socket itself: a non-blocking socket would hand it
    // back EAGAIN for a full send buffer instead.
    static constexpr bool nonblocking_sockets = false;
    static constexpr auto start_session = &ring::start_session;
    static constexpr auto start_port = &ring::start_port;
    static constexpr auto close_port = &ring::close_port;
};

}  // namespace

// With 8 loops, each gets 4096 / 8 = 512 buffers per buffer group.
Result<std::unique_ptr<Engine>> start_ring_engine(std::size_t loops) {
    // Each ring takes its share of the process's receive buffers.
    return LoopEngine<RingDrivers>::start(loops, ring::buffers_per_loop(loops));
}

}  // namespace brindel
