#pragma once
// The walker's NAT check, run once after the probe when the bouncer speaks
// the wire extension: a few sockets of its own, each asking several ports of
// the bouncer's range which source address and port the bouncer saw. What
// that says of a NAT is stats/nat_mapping's; the sessions' walk is untouched.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.hpp"
#include "stats/nat_mapping.hpp"
#include "walker/walk_ports.hpp"

namespace brindel {

// How many sockets the check opens, and how many ports of the range each asks.
inline constexpr std::size_t nat_check_sockets = 4;
inline constexpr std::size_t nat_check_ports = 4;

// Asks from `nat_check_sockets` sockets bound to `local`'s address (the probe
// socket's, so that they leave as the probe did) each of up to
// `nat_check_ports` ports spread over `low`..`high` of `bouncer`, sending
// each question again up to three times, `round` apart. Fails only when a
// socket cannot be opened or bound.
boost::asio::awaitable<Result<NatCheck>> check_nat(const boost::asio::ip::udp::endpoint& local,
                                                   const boost::asio::ip::address& bouncer, std::uint16_t low,
                                                   std::uint16_t high, std::uint64_t key,
                                                   std::chrono::steady_clock::duration round);

// The destination translation `walk` follows at `target`, as the NAT line
// names it: "192.0.2.1:8000-8019 to the bouncer's ports 7000-7019"; empty
// when the walk reaches the bouncer's ports at their own numbers.
std::string destination_translation(const WalkPorts& walk, std::string_view target);

// The ports the check asks: up to `nat_check_ports` of `low`..`high`, the
// ends included, spread evenly.
std::vector<std::uint16_t> nat_check_targets(std::uint16_t low, std::uint16_t high);

}  // namespace brindel
