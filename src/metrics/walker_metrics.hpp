#pragma once
// What the walker's metrics endpoint serves: the sessions' counters summed,
// the running sessions, the round trips as a histogram and, when asked, every
// port's tracer outcomes. Serving HTTP is metrics_endpoint's business.

#include <memory>
#include <string>

#include "stats/counters.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "walker/walker_results.hpp"

namespace brindel {

// Appends the walker's page to `body`.
void render_walker_metrics(std::string& body, const RoleLabels& labels, const RunPlace& run,
                           const CounterSet<WalkerCounters>& counters, const RunResults& results, bool per_port);

// Serves the walker's page at `address` for as long as the server lives.
Result<MetricsServer> serve_walker_metrics(const std::string& address, const WalkerSettings& settings, RunPlace run,
                                           std::shared_ptr<const CounterSet<WalkerCounters>> counters,
                                           std::shared_ptr<const RunResults> results);

}  // namespace brindel
