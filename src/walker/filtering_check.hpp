#pragma once
// The walker's filtering check, run once after the probe when asked
// (--filtering-check) and the bouncer speaks the wire extension: one fresh
// socket of its own sends a plain request to the probed port, whose reply
// shows the flow works, then asks for a reply from another port of the range
// (ask_other_port), which the flow never sent to. What that says of the
// firewall is stats/filtering's; the sessions' walk is untouched.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.hpp"
#include "stats/filtering.hpp"

namespace brindel {

// Each request of the check is sent up to this many times, a reply deadline apart.
inline constexpr int filtering_tries = 3;

// Checks from a socket bound to `probe_local`'s address (never to its port)
// against `port` of `bouncer`, asking for the reply from `reply_port` (0:
// the range has no other port, and only the control is made). Waits `wait`
// for each reply. Fails only when the socket cannot be made.
boost::asio::awaitable<Result<FilteringCheck>> check_filtering(const boost::asio::ip::udp::endpoint& probe_local,
                                                               const boost::asio::ip::address& bouncer,
                                                               std::uint16_t port, std::uint16_t reply_port,
                                                               std::uint64_t key,
                                                               std::chrono::steady_clock::duration wait);

}  // namespace brindel
