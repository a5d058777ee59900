#pragma once
// What a run leaves for Prometheus once it has ended: the metrics endpoint
// kept up for a last scrape (--metrics-linger), and the final page written
// as a text file that node_exporter's textfile collector serves, or that a
// job pushes to a Pushgateway (--metrics-file). The page itself is the
// role's; this module only decides how long it stays and where it goes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "metrics/metrics_server.hpp"
#include "runtime/runtime.hpp"

namespace brindel {

// How long the endpoint stays up after the run when --metrics-linger is not
// given: twice the common scrape interval of 15 s, so that a last scrape comes
// even when one was missed, and the 30 s that many cluster monitors use.
inline constexpr std::chrono::seconds default_metrics_linger{30};

// Keeps `server` serving for `linger` after the run has ended, with one INFO
// line that says so and where; a signal that `stop` hears ends the wait at
// once. No wait and no line for a linger of zero. The run's own listeners
// must have stopped listening (InterruptListener::stop_listening): one that
// has heard the end already would end the process at the next signal, and
// the run's exit status would be lost.
boost::asio::awaitable<void> linger_metrics(const MetricsServer& server, Clock::duration linger,
                                            InterruptListener& stop);

// Writes the final page to `path` so that readers see the old file or the
// whole new one ("Failed to write metrics file PATH: ..." when it cannot),
// ending in a newline as the textfile collector needs.
std::optional<std::string> write_metrics_file(const std::string& path, std::string_view page);

// Checks, before the run, that write_metrics_file(path, ...) could write.
std::optional<std::string> check_metrics_file_path(const std::string& path);

}  // namespace brindel
