#pragma once
// What the bouncer's metrics endpoint serves: the ports' counters summed and,
// when asked, every port's requests and replies. Serving HTTP is
// metrics_endpoint's business.

#include <memory>
#include <string>

#include "stats/counters.hpp"
#include "metrics/metrics_endpoint.hpp"

namespace brindel {

// Appends the bouncer's page to `body`.
void render_bouncer_metrics(std::string& body, const RoleLabels& labels, const RunPlace& run,
                            const CounterSet<BouncerCounters>& ports, bool per_port);

// Serves the bouncer's page at `address` for as long as the server lives.
Result<MetricsServer> serve_bouncer_metrics(const std::string& address, const RoleLabels& labels, RunPlace run,
                                            bool per_port, std::shared_ptr<const CounterSet<BouncerCounters>> ports);

}  // namespace brindel
