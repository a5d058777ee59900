#pragma once
// What the bouncer server is started with: the command line's values for the
// server role. Start-up fills it from Args (role_settings); tests build it
// directly. Serving is bouncer.hpp's business.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bouncer/hold_limits.hpp"
#include "report/output_mode.hpp"

namespace brindel {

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
    bool plain_wire = false;  // answer no wire extension, as bouncers of earlier versions
    std::uint64_t max_held = default_most_held;              // the most replies held at once for their delay
    std::chrono::seconds max_delay = default_longest_delay;  // the longest delay a reply is held for
};

}  // namespace brindel
