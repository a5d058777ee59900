#pragma once
// The bouncer: a server task that binds the UDP sockets of every port of its
// range (one per worker thread in a SO_REUSEPORT group, as the open-files
// limit allows: port_sockets.hpp), registers one counter record per socket
// with its aggregator and starts one port task per socket, which answers
// every valid request with a reply that carries the range. A port's counts
// are the sum of its sockets'. Reports are the aggregator's business.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bouncer/bouncer_settings.hpp"
#include "stats/counters.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace brindel {

class Engine;

// The bouncer's main task: checks the range and the listen address, binds
// every port, starts the aggregator and the port tasks, and serves until
// SIGINT, SIGTERM or the end of its duration; then it closes the ports, has
// the totals printed, writes the summary and gives the exit status 0. Fails,
// before anything is served, on a range that does not fit in 16 bits, a
// listen address that does not parse or a port that cannot be bound; the
// failure's text is what start-up logs. The ports run on `engine`.
boost::asio::awaitable<Result<int>> run_server(BouncerSettings settings, Engine& engine);

namespace detail {

// The last port of the range that starts at `base_port` and has `num_sessions`
// ports, which may be 65535; none when that would be beyond 65535 or there are no ports.
std::optional<std::uint16_t> end_port(std::uint16_t base_port, std::uint16_t num_sessions);

}  // namespace detail

}  // namespace brindel
