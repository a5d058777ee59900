#include "metrics/bouncer_metrics.hpp"

#include <array>
#include <string>
#include <vector>

namespace brindel {

void render_bouncer_metrics(std::string& body, const RoleLabels& labels, const RunPlace& run,
                            const CounterSet<BouncerCounters>& ports, bool per_port) {
    struct Port {
        std::uint16_t port;
        BouncerReport counts;
    };
    // With the ports on the page, the totals are the sum of those very
    // readings, so that one page adds up while the counts move on. The
    // sockets of one port (one per loop) are added one after the other, and
    // their counts make one sample.
    BouncerReport total;
    std::vector<Port> each;
    if (per_port) {
        ports.for_each([&](const CounterSet<BouncerCounters>::Entry& e) {
            const BouncerReport counts = e.counters->load();
            if (each.empty() || each.back().port != e.port) each.push_back({e.port, {}});
            add(each.back().counts, counts);
            add(total, counts);
        });
    } else {
        total = sum(ports.records());
    }
    RolePage page(body, labels, run);
    page.families(bouncer_fields, total);
    if (!per_port) return;
    const auto port_of = [](const Port& p) { return p.port; };
    for (const BouncerField& f : bouncer_fields) {
        if (f.port_metric.empty()) continue;
        page.per_port_counter(f.port_metric, f.port_help, each, port_of,
                              [&f](const Port& p) { return p.counts.*f.number; });
    }
}

Result<MetricsServer> serve_bouncer_metrics(const std::string& address, const RoleLabels& labels, RunPlace run,
                                            bool per_port, std::shared_ptr<const CounterSet<BouncerCounters>> ports) {
    // The closure outlives this call, so it owns its labels and run and shares the set; ports
    // added later appear in later renders.
    return start_metrics_endpoint(address, [labels, run = std::move(run), per_port, ports](std::string& body) {
        render_bouncer_metrics(body, labels, run, *ports, per_port);
    });
}

}  // namespace brindel
