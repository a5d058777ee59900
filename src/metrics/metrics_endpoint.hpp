#pragma once
// The part of the metrics endpoint that both roles share: reading the
// --metrics address, starting the HTTP server on a control loop (with a
// warning when others can reach it), the set of counter records a scrape
// sums, and the families every page opens with: the build and where the run
// runs. What each role serves is in walker_metrics and bouncer_metrics.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "metrics/metrics_server.hpp"
#include "metrics/metrics_text.hpp"
#include "runtime/result.hpp"

namespace brindel {

// The records a run counts into, as a scrape sees them: added to by the
// role's main task while a scrape may read them from another loop.
template <class Counters>
class CounterSet {
public:
    struct Entry {
        std::shared_ptr<Counters> counters;
        std::uint16_t port;  // the bouncer port it counts for; 0 for a walker session
    };

    void add(std::shared_ptr<Counters> counters, std::uint16_t port = 0) {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(counters), port});
    }

    // The records so far.
    std::vector<std::shared_ptr<Counters>> records() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Counters>> out;
        out.reserve(entries_.size());
        for (const Entry& e : entries_) out.push_back(e.counters);
        return out;
    }

    // Calls `f` with every entry, under the set's lock.
    template <class F>
    void for_each(F&& f) const {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) f(e);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Starts serving `render` at `address` ("a.b.c.d:port" or "[v6]:port") on one
// of the runtime's loops, and logs where, with a warning when the address is
// not a loopback one; the bind failure otherwise. A page answers every scrape
// of the next 100 ms, so that no number of scrapers renders more than ten a second.
Result<MetricsServer> start_metrics_endpoint(const std::string& address, std::function<void(std::string&)> render);

// Whether a server bound to `address` can be reached from other hosts: any
// address but a loopback one (the wildcards 0.0.0.0 and :: included).
bool reachable_from_other_hosts(const boost::asio::ip::address& address);

// The labels every sample carries: role and tag (empty when the run has none).
struct RoleLabels {
    std::string role;
    std::string tag;
};

// Where a run runs, for brindel_run_info: what a page must say to be compared with another.
struct RunPlace {
    std::string engine;              // the datagram engine, "epoll" or "io_uring"
    std::size_t worker_threads = 0;  // the engine's loop threads
    std::string kernel;              // the kernel release, as uname -r shows it
    std::string host;                // the host name
};

// The run's engine and threads, with this host's kernel release and name.
RunPlace run_place(std::string_view engine, std::size_t worker_threads);

// One role's page: it opens with brindel_build_info and brindel_run_info, and
// every sample carries the role's labels, with a port label for the per-port families.
class RolePage {
public:
    RolePage(std::string& body, const RoleLabels& labels, const RunPlace& run);
    RolePage(const RolePage&) = delete;
    RolePage& operator=(const RolePage&) = delete;

    // A counter family with the role's one sample.
    void counter(std::string_view name, std::string_view help, std::uint64_t value);
    // A gauge family with the role's one sample.
    void gauge(std::string_view name, std::string_view help, std::uint64_t value);
    // A histogram family with the role's one histogram.
    void histogram(std::string_view name, std::string_view help, const HistogramValue& value);
    // One labelled figure of a gauge family.
    struct LabelledValue {
        std::string_view label;  // the value of the family's one label besides the role's
        double value;
    };
    // A gauge family with one sample per item of `values`, each with the label `label` besides the role's.
    void labelled_gauge(std::string_view name, std::string_view help, std::string_view label,
                        std::span<const LabelledValue> values);
    // One family per member of `report` that its field table puts on the page,
    // in the table's order: a counter for a count, a gauge for any other figure.
    template <class Field, std::size_t N>
    void families(const std::array<Field, N>& fields, const typename Field::Report& report) {
        for (const Field& f : fields) {
            if (f.metric.empty()) continue;
            if (f.counter != nullptr) {
                counter(f.metric, f.help, report.*f.number);
            } else {
                gauge(f.metric, f.help, report.*f.number);
            }
        }
    }
    // A counter family with one sample per item of `items`, labelled with its
    // port and, for an item that `bouncer_port_of` gives one, with the
    // bouncer's port that it leads to through a port translation.
    template <class Items, class Port, class BouncerPort, class Value>
    void per_port_counter(std::string_view name, std::string_view help, const Items& items, Port port_of,
                          BouncerPort bouncer_port_of, Value value_of) {
        out_.counter_family(name, help);
        for (const auto& item : items) {
            const std::string port = std::to_string(port_of(item));
            const std::optional<std::uint16_t> bouncer = bouncer_port_of(item);
            const std::string bouncer_text = bouncer ? std::to_string(*bouncer) : std::string();
            const std::array<MetricLabel, 4> labels{
                {role_[0], role_[1], {"port", port}, {"bouncer_port", bouncer_text}}};
            out_.sample(std::span<const MetricLabel>(labels).first(bouncer ? 4 : 3), value_of(item));
        }
    }
    // A gauge family with one sample per item of `items`, labelled as
    // per_port_counter's are and with `label` set to label_of(item) after
    // the port: a port's state, for instance its verdict.
    template <class Items, class Port, class BouncerPort, class LabelOf, class Value>
    void per_port_gauge(std::string_view name, std::string_view help, const Items& items, Port port_of,
                        BouncerPort bouncer_port_of, std::string_view label, LabelOf label_of, Value value_of) {
        out_.gauge_family(name, help);
        for (const auto& item : items) {
            const std::string port = std::to_string(port_of(item));
            const std::string labelled(label_of(item));
            const std::optional<std::uint16_t> bouncer = bouncer_port_of(item);
            const std::string bouncer_text = bouncer ? std::to_string(*bouncer) : std::string();
            const std::array<MetricLabel, 5> labels{
                {role_[0], role_[1], {"port", port}, {label, labelled}, {"bouncer_port", bouncer_text}}};
            out_.sample(std::span<const MetricLabel>(labels).first(bouncer ? 5 : 4), value_of(item));
        }
    }
    // The same without a bouncer_port label.
    template <class Items, class Port, class Value>
    void per_port_counter(std::string_view name, std::string_view help, const Items& items, Port port_of,
                          Value value_of) {
        per_port_counter(
            name, help, items, port_of, [](const auto&) { return std::optional<std::uint16_t>(); }, value_of);
    }

private:
    MetricsWriter out_;
    RoleLabels labels_;
    // Labels are borrowed by each call, so they live here.
    std::array<MetricLabel, 2> role_;
};

}  // namespace brindel
