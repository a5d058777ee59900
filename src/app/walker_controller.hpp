#pragma once
// The walker controller, the client role's main task: probes the target,
// creates one socket per session, starts the aggregator and starts the
// sessions at the pace of the client mode, then supervises them. What a
// session does is in walker_session.hpp; the probe in walker_probe.hpp.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/result.hpp"
#include "walker/walker_settings.hpp"

namespace brindel {

class Engine;

// The exit status of a refused command line, also given when the bouncer
// cannot do what an option needs, or when --target-ports holds another
// number of ports than the bouncer's range.
inline constexpr int usage_status = 2;

// Runs the walker until SIGINT, SIGTERM or the end of its duration (or the
// end of its capacity search), then stops the sessions, has the totals
// printed and reports the run; the exit status (0, or 3 when an expectation
// failed; 2, having logged why, before any session starts, when an option
// needs the wire extension and the bouncer does not answer it, or when
// --target-ports does not fit the probe's range). Fails, before any session
// starts, when the probe cannot bind or connect or gets no answer before the
// run ends, when the probe's range leaves no port to walk, or when a session
// socket cannot be created; the failure's text is what start-up logs. The
// sessions run on `engine`.
boost::asio::awaitable<Result<int>> run_client(WalkerSettings settings, Engine& engine);

// A duration in nanoseconds as text with two decimals: "999ns", "1.01µs", "61.50s".
std::string format_duration(std::uint64_t ns);

}  // namespace brindel
