#pragma once
// A bouncer port on the io_uring engine: the same answers, counts and loop
// guard as run_bouncer_port (bouncer_port.hpp), as a small record driven by
// the completions of its ring. One multishot receive stays armed on the
// socket, into the loop's provided buffers, and each reply is sent from the
// very buffer its request arrived in, so it is never copied again. Starting
// ports on the chosen engine is datagram_engine.hpp's business.

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "bouncer_request.hpp"
#include "counters.hpp"
#include "runtime.hpp"

namespace brindel {

// What the ring ports of one bouncer share: their rules, and one task handle
// that joins once every one of them has ended (a task state per port would
// cost more than the port itself).
struct RingPortGroup {
    RingPortGroup(const PortRules& r, boost::asio::io_context& loop) : rules(r), done(loop) {}
    PortRules rules;
    ExternalTask done;
    std::atomic<std::size_t> live{0};
};

// A port on a ring loop, for ending it.
struct RingPortHandle {
    std::size_t loop_index = 0;
    void* record = nullptr;
};

// Starts serving the bound, blocking socket `fd` (of `family`) of `port` on the ring loop that pairs
// with runtime loop `loop_index`, taking it over; `id` names it in log lines. `group`'s handle joins once
// this port and every other of the group has been closed and its socket is gone.
RingPortHandle start_ring_port(std::size_t loop_index, TaskId id, int fd, int family, std::shared_ptr<BouncerCounters> counters,
                               std::shared_ptr<RingPortGroup> group, std::uint16_t port);

// Ends a port started by start_ring_port (any thread, once): its receive is
// cancelled and its socket closed once nothing of it is in flight.
void close_ring_port(const RingPortHandle& handle);

}  // namespace brindel
