#pragma once
// The epoll engine's driver of a bouncer port: a small record that watches
// the port's socket on its loop, takes each datagram there with the local
// address it was sent to into the loop's shared receive, has answer()
// (bouncer_answer.hpp) judge it and sends the reply from that address, as
// the answer's route says: at once or handed to the loop's held replies,
// from its own socket or another port's. It holds no rule of the answer.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stats/counters.hpp"
#include "engine/engine.hpp"
#include "engine/epoll/epoll_loop.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"

namespace brindel::epoll {

// Starts serving the non-blocking socket `socket` of `port` on `loop`,
// taking it over; `id` names it in log lines. Returns the record, for close_port.
void* start_port(EpollLoop& loop, TaskId id, Descriptor socket, std::shared_ptr<BouncerCounters> counters,
                 std::shared_ptr<PortGroup> group, std::uint16_t port,
                 std::uint16_t member = 0);

// Ends a port started by start_port (any thread, once): it answers what it
// has taken, closes its socket on its loop and goes.
void close_port(EpollLoop& loop, void* record);

}  // namespace brindel::epoll
