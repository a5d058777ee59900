#pragma once
// The command line: the argument record `Args`, the output and client modes and
// the parser that turns the process's arguments into `Args` or into the help
// page, the version line or an error report. Choosing the role is left to start-up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bouncer/hold_limits.hpp"
#include "walker/check_values.hpp"
#include "walker/client_mode.hpp"
#include "walker/walk_plan.hpp"
#include "report/output_mode.hpp"
#include "wire/port_list.hpp"

namespace brindel {

// The parsed command line; fields in the order of the help page.
struct Args {
    bool server = false;
    std::uint64_t key = 0;
    std::uint16_t base_port = default_base_port;
    OutputMode output_mode = OutputMode::Standard;
    ClientMode client_mode = ClientMode::Safe;
    std::uint16_t num_sessions = default_sessions;
    std::uint64_t interval = default_interval_ms;
    std::optional<std::string> tag;
    std::optional<std::string> target;
    std::optional<std::uint64_t> recv_buffer;
    std::optional<std::uint64_t> send_buffer;
    std::optional<std::string> summary;
    std::optional<std::chrono::milliseconds> duration;
    std::optional<std::uint64_t> rate;
    std::optional<std::uint64_t> ramp;
    std::uint64_t timeout_ms = default_reply_timeout.count();
    std::optional<double> max_loss;
    PortList expect_blocked;
    PortList expect_open;
    // The ports to walk at the target, mapped in order onto the bouncer's range.
    std::optional<PortRange> target_ports;
    std::optional<std::string> metrics;
    bool metrics_per_port = false;
    std::optional<double> max_flow_loss;
    bool plain_wire = false;
    // The values of the options that the walker's checks and searches declare (app/walker_check.hpp).
    CheckValues checks;
    std::optional<std::chrono::system_clock::time_point> start_at;
    std::optional<std::chrono::milliseconds> metrics_linger;
    std::optional<std::string> metrics_file;
    std::uint64_t max_held = default_most_held;
    std::uint64_t max_delay_s = default_longest_delay.count();
    // --expect values, each in the form parse_verdict_expectation reads, in the order given.
    std::vector<std::string> expect;
    std::optional<std::string> baseline;  // the summary to compare the verdicts with
    std::optional<std::string> host_id;
    bool timeout_auto = false;  // --timeout auto
    // Options given that the role ignores, as warnings for the log (not part of the debug form).
    std::vector<std::string> ignored;
};

// The debug form of `args` for the log, for instance
// Args { server: false, base_port: 6000, ..., target_ports: None }; it never shows the key.
std::string debug_string(const Args& args);

// What the process does instead of running: the text for standard output
// (help page, version line) or standard error (error report), and the exit status.
struct ParseExit {
    int status;
    std::string out;
    std::string err;
};

// Parses the arguments (without the program name) into `Args`, or returns what
// to print and the exit status: 0 for help and version, 2 for a refused command
// line (a bad value, or options that do not go together). The key comes from
// -k or --key-file, or else from `key_from_environment` (BRINDEL_KEY's value,
// null when unset). Options of the other role are kept in `ignored`.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& args,
                                         const char* key_from_environment = nullptr);

// Parses the process's command line; when that yields no `Args` it writes the
// help, version or error text to its stream and ends the process with its status.
Args parse_command_line(int argc, char** argv);

}  // namespace brindel
