#pragma once
// What the walker's metrics endpoint serves: the sessions' counters summed,
// the running sessions, the round trips as a histogram, the families that the
// checks and searches write through the page they are handed and, when asked,
// every port's tracer outcomes. Serving HTTP is metrics_endpoint's business.

#include <functional>
#include <memory>
#include <string>

#include "stats/counters.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "walker/walker_results.hpp"

namespace brindel {

// What the checks and searches add to the page, after the round trips; any thread.
using CheckMetrics = std::function<void(RolePage&)>;

// Appends the walker's page to `body`.
void render_walker_metrics(std::string& body, const RoleLabels& labels, const RunPlace& run,
                           const CounterSet<WalkerCounters>& counters, const RunResults& results, bool per_port,
                           const CheckMetrics& checks = {});

// Serves the walker's page at `address` for as long as the server lives.
Result<MetricsServer> serve_walker_metrics(const std::string& address, const WalkerSettings& settings, RunPlace run,
                                           std::shared_ptr<const CounterSet<WalkerCounters>> counters,
                                           std::shared_ptr<const RunResults> results, CheckMetrics checks);

}  // namespace brindel
