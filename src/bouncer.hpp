#pragma once
// The bouncer: a server task that binds one UDP socket per port of its range,
// registers one counter record per port with its aggregator and starts one
// port task per socket, which answers every valid request with a reply that
// carries the range. Reports are the aggregator's business.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "counters.hpp"
#include "output_mode.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace brindel {

class Engine;

// What the bouncer server is started with, taken from the command line.
struct BouncerSettings {
    std::string listen_address;  // a numeric IPv4 or IPv6 address, without port
    std::uint16_t base_port = 0;
    std::uint16_t num_sessions = 0;
    std::uint64_t key = 0;
    std::uint64_t interval = 0;  // reporting interval in milliseconds
    OutputMode output_mode = OutputMode::Standard;
    std::optional<std::string> tag;
    std::optional<std::uint64_t> recv_buffer;
    std::optional<std::uint64_t> send_buffer;
    std::optional<std::chrono::steady_clock::duration> duration;  // how long to serve
    std::optional<std::string> summary;                          // where to write the run's JSON summary
    std::optional<std::string> metrics;                          // ADDRESS:PORT of the metrics endpoint
    bool metrics_per_port = false;
};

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
