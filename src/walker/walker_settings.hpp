#pragma once
// What the walker controller is started with: the command line's values for
// the client role and the time limits that pace it. role_settings fills it from
// Args; tests build it with short limits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "walker/check_values.hpp"
#include "stats/verdicts.hpp"
#include "walker/client_mode.hpp"
#include "walker/walk_plan.hpp"
#include "report/output_mode.hpp"
#include "wire/port_list.hpp"

namespace brindel {

struct WalkerSettings {
    std::string target;  // host name or address of the bouncer, without port
    std::uint16_t base_port = default_base_port;
    std::uint16_t num_sessions = default_sessions;
    std::uint64_t key = 0;
    std::uint64_t interval = default_interval_ms;  // reporting interval in milliseconds
    OutputMode output_mode = OutputMode::Standard;
    ClientMode client_mode = ClientMode::Safe;
    std::optional<std::string> tag;
    std::optional<std::uint64_t> recv_buffer;
    std::optional<std::uint64_t> send_buffer;
    std::optional<std::string> summary;                          // where to write the run's JSON summary
    std::optional<std::chrono::steady_clock::duration> duration;  // how long the run lasts from its first session
    std::optional<std::uint64_t> rate;                           // tracers per second of the whole walker
    std::optional<std::uint64_t> ramp;                           // sessions started per second
    std::optional<double> max_loss;                              // percent after the first walks
    PortList expect_blocked;
    PortList expect_open;
    std::optional<std::string> metrics;  // ADDRESS:PORT of the metrics endpoint
    bool metrics_per_port = false;
    std::optional<double> max_flow_loss;  // percent of the flows attempted
    // The ports walked at the target when a port translation stands between
    // walker and bouncer: mapped in order onto the range the probe learns.
    std::optional<PortRange> target_ports;
    bool plain_wire = false;  // offer no wire extension in the probe
    // The options the checks and searches declare (app/walker_check.hpp), by setting.
    CheckValues checks;
    std::vector<VerdictExpectation> expect;  // --expect, in the order given
    std::optional<std::string> baseline;     // the summary whose verdicts the run is compared with
    std::string host_id;                     // what tells this walker apart in its summary
    // The synchronised start: the sessions wait, after the probe, until this instant.
    std::optional<std::chrono::system_clock::time_point> start_at;
    // How long the metrics endpoint serves the final values after a run that ended by itself.
    std::chrono::steady_clock::duration metrics_linger = std::chrono::seconds(30);
    std::optional<std::string> metrics_file;  // where the final metrics page goes, written whole

    // How long a session waits for the reply to one tracer.
    std::chrono::steady_clock::duration reply_timeout = default_reply_timeout;
    // --timeout auto: each session's deadline follows its round trips, within
    // the bounds of auto_deadline_bounds; reply_timeout is then unused.
    bool adaptive_timeout = false;
    // How often the probe is sent until the bouncer answers.
    std::chrono::steady_clock::duration probe_period = std::chrono::seconds(1);
    // Modes Sequential and Safe: how long the controller waits for a session's walk report.
    std::chrono::steady_clock::duration session_start_limit = std::chrono::seconds(30);
    // Mode Parallel: how long the controller waits for every session's first walk.
    std::chrono::steady_clock::duration first_walk_limit = std::chrono::seconds(60);
};

}  // namespace brindel
