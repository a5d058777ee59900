/*
 * Builds the walker's metrics page afresh on each scrape and hands the function that does so to
 * the HTTP endpoint. Each rendering reads the shared counters and run results, writes the summed
 * fields, then the round-trip histogram, then whatever the check callback adds, and last the
 * optional per-port families. Nothing is kept between scrapes except what the endpoint's function
 * captured.
 */
#include "metrics/walker_metrics.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace brindel {

namespace {

// The histogram's bucket bounds in seconds: from a local network's round
// trips to the longest reply deadline worth a bucket.
constexpr std::array<double, 18> rtt_bounds = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                               0.05,    0.1,    0.25,    0.5,    1.0,   2.5,    5.0,   10.0,  30.0};

}  // namespace

void render_walker_metrics(std::string& body, const RoleLabels& labels, const RunPlace& run,
                           const CounterSet<WalkerCounters>& counters, const RunResults& results, bool per_port,
                           const CheckMetrics& checks) {
    // The counter records do not supply the whole report: the session count and the flow figures
    // are filled in from the run results, which has to happen before the families are written.
    WalkerReport total = sum(counters.records());
    total.sessions = results.sessions();
    results.fill_flows(total);
    RolePage page(body, labels, run);
    page.families(walker_fields, total);

    // One snapshot feeds the buckets, the total and the sum, so they all describe the same
    // reading.
    const RttHistogram::Snapshot rtt = results.round_trips();
    std::array<std::uint64_t, rtt_bounds.size() + 1> counts{};
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < rtt_bounds.size(); ++i) {
        // The snapshot answers cumulatively while HistogramValue wants separate buckets, so the
        // previous bound's count is subtracted. With round trips of 30 µs, 70 µs, 80 µs and 40 s,
        // the first two bounds give 1 and 3, stored as 1 and 2. The subtraction cannot wrap as
        // long as the bounds ascend.
        const std::uint64_t at_most = rtt.count_at_most(static_cast<std::uint64_t>(rtt_bounds[i] * 1e9));
        counts[i] = at_most - below;
        below = at_most;
    }
    // The extra last slot takes what lies above 30 s: 4 - 3 = 1 in that example.
    counts.back() = rtt.count() - below;
    page.histogram("brindel_walker_rtt_seconds", "Round-trip times of received tracers.",
                   HistogramValue{rtt_bounds, counts, static_cast<double>(rtt.sum_ns()) / 1e9});
    // An empty callback, the default, would throw if called.
    if (checks) checks(page);

    if (!per_port) return;
    // Fetched once, so the six families below agree with each other.
    const std::vector<PortOutcome> ports = results.port_outcomes();
    const auto port_of = [](const PortOutcome& p) { return p.port; };
    const auto bouncer_port_of = [](const PortOutcome& p) { return p.bouncer_port; };
    page.per_port_counter("brindel_walker_port_tracers_sent_total", "Tracers sent to the port.", ports, port_of,
                          bouncer_port_of, [](const PortOutcome& p) { return p.sent; });
    page.per_port_counter("brindel_walker_port_tracers_received_total", "Tracers to the port answered in time.", ports,
                          port_of, bouncer_port_of, [](const PortOutcome& p) { return p.rcvd; });
    page.per_port_counter("brindel_walker_port_tracers_lost_total", "Tracers to the port lost.", ports, port_of,
                          bouncer_port_of, [](const PortOutcome& p) { return p.lost; });
    page.per_port_counter("brindel_walker_port_icmp_unreachable_total", "Tracers to the port refused by ICMP.", ports,
                          port_of, bouncer_port_of, [](const PortOutcome& p) { return p.unreachable; });
    page.per_port_counter("brindel_walker_port_flows_attempted_total",
                          "Flows (a session with the port) that sent the port a tracer.", ports, port_of,
                          bouncer_port_of, [](const PortOutcome& p) { return p.flows_attempted; });
    page.per_port_counter("brindel_walker_port_flows_answered_total", "Flows that got a reply from the port.", ports,
                          port_of, bouncer_port_of, [](const PortOutcome& p) { return p.flows_answered; });
}

Result<MetricsServer> serve_walker_metrics(const std::string& address, const WalkerSettings& settings, RunPlace run,
                                           std::shared_ptr<const CounterSet<WalkerCounters>> counters,
                                           std::shared_ptr<const RunResults> results, CheckMetrics checks) {
    RoleLabels labels{"walker", settings.tag.value_or("")};
    const bool per_port = settings.metrics_per_port;
    // The captured shared pointers keep the counters and results alive for as long as the endpoint
    // holds this function; the settings are not captured, only the tag and flag copied from them.
    return start_metrics_endpoint(address,
                                  [labels, run = std::move(run), counters, results, per_port,
                                   checks = std::move(checks)](std::string& body) {
                                      render_walker_metrics(body, labels, run, *counters, *results, per_port, checks);
                                  });
}

}  // namespace brindel
