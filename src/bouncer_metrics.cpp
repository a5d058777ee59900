#include "bouncer_metrics.hpp"

#include <array>
#include <string>
#include <vector>

namespace brindel {

void render_bouncer_metrics(std::string& body, const RoleLabels& labels, const CounterSet<BouncerCounters>& ports,
                            bool per_port) {
    struct Port {
        std::uint16_t port;
        BouncerReport counts;
    };
    const BouncerReport total = sum(ports.records());
    std::vector<Port> each;
    if (per_port) {
        ports.for_each([&](const CounterSet<BouncerCounters>::Entry& e) { each.push_back({e.port, e.counters->load()}); });
    }
    MetricsWriter out(body);
    write_build_info(out, labels);
    // Labels are borrowed by each call, so they live in an array of their own.
    const std::array<MetricLabel, 2> role{{{"role", labels.role}, {"tag", labels.tag}}};
    const auto counter = [&](const char* name, const char* help, std::uint64_t value) {
        out.counter_family(name, help);
        out.sample(role, value);
    };
    counter("brindel_bouncer_requests_received_total", "Datagrams received on the bouncer's ports.", total.pkts_rcvd);
    counter("brindel_bouncer_replies_sent_total", "Replies sent.", total.pkts_sent);
    counter("brindel_bouncer_invalid_key_total", "Requests with another key.", total.invalid_key);
    counter("brindel_bouncer_decode_errors_total", "Datagrams that are no request.", total.decode_error);
    counter("brindel_bouncer_receive_errors_total", "Receives that failed.", total.recv_error);
    counter("brindel_bouncer_send_errors_total", "Replies that could not be sent.", total.send_error);
    counter("brindel_bouncer_loop_dropped_total", "Datagrams from the bouncer's own ports, never answered.",
            total.loop_dropped);
    counter("brindel_local_drops_total", "Datagrams this host's own socket buffers dropped.", total.local_drops);
    if (!per_port) return;
    const auto per_port_family = [&](const char* name, const char* help, auto field) {
        out.counter_family(name, help);
        for (const Port& p : each) {
            const std::string port = std::to_string(p.port);
            out.sample({{"role", labels.role}, {"tag", labels.tag}, {"port", port}}, field(p.counts));
        }
    };
    per_port_family("brindel_bouncer_port_requests_received_total", "Datagrams received on the port.",
                    [](const BouncerReport& r) { return r.pkts_rcvd; });
    per_port_family("brindel_bouncer_port_replies_sent_total", "Replies sent from the port.",
                    [](const BouncerReport& r) { return r.pkts_sent; });
}

Result<MetricsServer> serve_bouncer_metrics(const std::string& address, const RoleLabels& labels, bool per_port,
                                            std::shared_ptr<const CounterSet<BouncerCounters>> ports) {
    return start_metrics_endpoint(address, [labels, per_port, ports](std::string& body) {
        render_bouncer_metrics(body, labels, *ports, per_port);
    });
}

}  // namespace brindel
