#pragma once
// The io_uring engine's driver of a bouncer port: a small record driven by
// the completions of its ring. One multishot receive stays armed on the
// socket, into the loop's provided buffers; answer() (bouncer_answer.hpp)
// judges each datagram, and each reply is sent from the very buffer its
// request arrived in, so it is never copied again, from the socket the
// answer's route names; a reply to be held is copied to the loop's held
// replies and its buffer goes back at once. It holds no rule of the answer.

#include <cstdint>
#include <memory>

#include "stats/counters.hpp"
#include "engine/engine.hpp"
#include "engine/uring/ring_loop.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"

namespace brindel::ring {

// Starts serving the bound, blocking socket `socket` of `port` on `loop`,
// taking it over; `id` names it in log lines. Returns the record, for close_port.
void* start_port(RingLoop& loop, TaskId id, Descriptor socket,
                 std::shared_ptr<BouncerCounters> counters, std::shared_ptr<PortGroup> group, std::uint16_t port,
                 std::uint16_t member = 0);

// Ends a port started by start_port (any thread, once): its receive is
// cancelled and its socket closed once nothing of it is in flight.
void close_port(RingLoop& loop, void* record);

}  // namespace brindel::ring
