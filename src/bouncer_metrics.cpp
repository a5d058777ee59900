/*
 * Turns the counters kept for the bouncer's ports into a metrics page and starts the endpoint that
 * offers it. The endpoint gets a callback that renders the page from the shared counter set, so
 * each call takes new readings and nothing is carried over from the page before. A page starts
 * with totals over the ports and, when asked for, goes on with two counters broken down by port.
 */
#include "bouncer_metrics.hpp"

#include <array>
#include <string>
#include <vector>

namespace brindel {

void render_bouncer_metrics(std::string& body, const RoleLabels& labels, const CounterSet<BouncerCounters>& ports,
                            bool per_port) {
    // One port's reading, copied out of its counters so that later steps don't load them again.
    struct Port {
        std::uint16_t port;
        BouncerReport counts;
    };
    // With the ports on the page, the totals are the sum of those very
    // readings, so that one page adds up while the counts move on.
    BouncerReport total;
    std::vector<Port> each;
    if (per_port) {
        ports.for_each([&](const CounterSet<BouncerCounters>::Entry& e) {
            // Each port is loaded just once. If two ports read 7 and 5 requests, the total is 12
            // and the port lines show 7 and 5, even if one has moved to 8 by the time they are
            // written.
            each.push_back({e.port, e.counters->load()});
            add(total, each.back().counts);
        });
    } else {
        total = sum(ports.records());
    }
    RolePage page(body, labels);
    page.counter("brindel_bouncer_requests_received_total", "Datagrams received on the bouncer's ports.",
                 total.pkts_rcvd);
    page.counter("brindel_bouncer_replies_sent_total", "Replies sent.", total.pkts_sent);
    page.counter("brindel_bouncer_invalid_key_total", "Requests with another key.", total.invalid_key);
    page.counter("brindel_bouncer_decode_errors_total", "Datagrams that are no request.", total.decode_error);
    page.counter("brindel_bouncer_receive_errors_total", "Receives that failed.", total.recv_error);
    page.counter("brindel_bouncer_send_errors_total", "Replies that could not be sent.", total.send_error);
    page.counter("brindel_bouncer_loop_dropped_total", "Datagrams from the bouncer's own ports, never answered.",
                 total.loop_dropped);
    page.counter("brindel_local_drops_total", "Datagrams this host's own socket buffers dropped.", total.local_drops);
    // Without the breakdown `each` is empty, so the page ends with the totals.
    if (!per_port) return;
    const auto port_of = [](const Port& p) { return p.port; };
    page.per_port_counter("brindel_bouncer_port_requests_received_total", "Datagrams received on the port.", each,
                          port_of, [](const Port& p) { return p.counts.pkts_rcvd; });
    page.per_port_counter("brindel_bouncer_port_replies_sent_total", "Replies sent from the port.", each, port_of,
                          [](const Port& p) { return p.counts.pkts_sent; });
}

Result<MetricsServer> serve_bouncer_metrics(const std::string& address, const RoleLabels& labels, bool per_port,
                                            std::shared_ptr<const CounterSet<BouncerCounters>> ports) {
    // The callback can run after this function has returned, so it captures copies rather than
    // references to the parameters. Its own shared_ptr keeps the counter set alive for as long as
    // the callback exists.
    return start_metrics_endpoint(address, [labels, per_port, ports](std::string& body) {
        render_bouncer_metrics(body, labels, *ports, per_port);
    });
}

}  // namespace brindel
