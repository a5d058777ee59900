#pragma once
// The walker's filtering check, run once after the probe when asked
// (--filtering-check) and the bouncer speaks the wire extension: one fresh
// socket of its own sends a plain request to the probed port, whose reply
// shows the flow works, then asks for a reply from another port of the range
// (ask_other_port), which the flow never sent to. The other port is named
// by the bouncer's own numbers, so that a port translation in between
// changes nothing. What that says of the firewall is stats/filtering's; the
// sessions' walk is untouched.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.hpp"
#include "stats/filtering.hpp"
#include "walker/walk_ports.hpp"

namespace brindel {

// Each request of the check is sent up to this many times, a reply deadline apart.
inline constexpr int filtering_tries = 3;

// The ports of a check of the flow to `port`, one of `walk.target()`: the
// port sent to, the bouncer's port it reaches, and the bouncer's other port
// asked to reply (the next one up from the port reached, or down at the top
// of its range; 0 when the range has no other). Nothing seen yet.
FilteringCheck filtering_ports(const WalkPorts& walk, std::uint16_t port);

// Checks from a socket bound to `probe_local`'s address (never to its port)
// against `port` of `target`, one of `walk.target()`, asking for the reply
// from the bouncer's other port (when its range has none, only the control
// is made). Waits `wait` for each reply. Fails only when the socket cannot
// be made.
boost::asio::awaitable<Result<FilteringCheck>> check_filtering(const boost::asio::ip::udp::endpoint& probe_local,
                                                               const boost::asio::ip::address& target,
                                                               const WalkPorts& walk, std::uint16_t port,
                                                               std::uint64_t key,
                                                               std::chrono::steady_clock::duration wait);

}  // namespace brindel
