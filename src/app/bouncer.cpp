#include "app/bouncer.hpp"

#include <array>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "report/aggregator.hpp"
#include "metrics/bouncer_metrics.hpp"
#include "engine/engine.hpp"
#include "log/log.hpp"
#include "wire/protocol.hpp"
#include "app/role_settings.hpp"
#include "app/run_end.hpp"
#include "bouncer/port_sockets.hpp"
#include "report/report_lines.hpp"
#include "report/summary.hpp"
#include "runtime/result.hpp"
#include "wire/socket_utils.hpp"
#include "wire/local_addresses.hpp"
#include "wire/udp_msg.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::bouncer;

namespace {

constexpr unsigned largest_port = 65535;


// A colon makes the text an IPv6 address, anything else is read as IPv4;
// only numeric addresses are taken, without a port and without brackets.
Result<asio::ip::address> parse_listen_address(const std::string& text) {
    error_code error;
    asio::ip::address address;
    if (text.find(':') != std::string::npos) {
        address = asio::ip::make_address_v6(text, error);
    } else {
        address = asio::ip::make_address_v4(text, error);
    }
    if (error) {
        return Result<asio::ip::address>::failure(
            fmt::format("Invalid listen address \"{}\": it must be a numeric IPv4 or IPv6 address without port "
                        "or brackets, such as 0.0.0.0, 192.0.2.1, :: or ::1",
                        text));
    }
    return address;
}

// A bound socket, the engine loop it will run on, and its number among the sockets of its port.
struct BoundPort {
    std::uint16_t port;
    std::uint16_t member;
    std::size_t loop;
    Descriptor socket;
};

// The sockets being served: each with its counters and the task that serves
// it; the sockets of one port come one after the other.
struct ServedPort {
    std::uint16_t port;
    std::shared_ptr<BouncerCounters> counters;
    PortTask task;
};

// Binds every port of the range before any task starts: a bouncer that cannot
// serve its whole range serves none of it. Each port gets `members` sockets,
// spread over the engine's loops (loop_of). A port of several sockets is
// first bound alone, so that a port another program holds is refused as it
// would be without the group, and no other bouncer can join the group unseen.
Result<std::vector<BoundPort>> bind_ports(const BouncerSettings& settings, const asio::ip::address& ip,
                                          const Engine& engine, std::size_t members) {
    std::vector<BoundPort> bound;
    bound.reserve(std::size_t{settings.num_sessions} * members);
    const PortSharing sharing = members > 1 ? PortSharing::Group : PortSharing::Alone;
    for (unsigned i = 0; i < settings.num_sessions; ++i) {
        const auto port = static_cast<std::uint16_t>(settings.base_port + i);
        const udp::endpoint address(ip, port);
        if (members > 1) {
            // The socket's own failure already names the address ("Failed to bind A: why").
            Result<Descriptor> alone = create_udp_descriptor(address, std::nullopt, std::nullopt);
            if (!alone) return alone.failed();
        }
        for (std::size_t m = 0; m < members; ++m) {
            Result<Descriptor> socket =
                engine.create_socket(address, settings.recv_buffer, settings.send_buffer, sharing);
            if (!socket) return socket.failed();
            bound.push_back(BoundPort{port, static_cast<std::uint16_t>(m), loop_of(i, m, members, engine.loops()),
                                      std::move(socket.value())});
        }
    }
    return bound;
}

}  // namespace

std::optional<std::uint16_t> detail::end_port(std::uint16_t base_port, std::uint16_t num_sessions) {
    // The last port may be 65535 itself: base_port + num_sessions may reach 65536.
    const unsigned sum = unsigned{base_port} + unsigned{num_sessions};
    if (num_sessions == 0 || sum - 1 > largest_port) return std::nullopt;
    return static_cast<std::uint16_t>(sum - 1);
}

namespace {

// Closes every port, which ends its task, and waits for the tasks to end.
asio::awaitable<void> close_ports(std::vector<ServedPort>& served, Engine& engine) {
    for (ServedPort& p : served) engine.close_port(p.task);
    for (const ServedPort& p : served) {
        const TaskOutcome outcome = co_await p.task.task.join();
        if (outcome.kind == TaskOutcome::Kind::Panicked) {
            BRINDEL_ERROR(bouncer, "Bouncer task panicked: {}", outcome.description);
        } else if (outcome.kind == TaskOutcome::Kind::Cancelled) {
            BRINDEL_ERROR(bouncer, "Bouncer task was cancelled: {}", outcome.description);
        }
    }
}

Result<void> write_bouncer_summary(const BouncerSettings& settings, const std::vector<ServedPort>& served,
                                   const BouncerReport& totals, ReportTime started, const Engine& engine) {
    BouncerSummary summary;
    summary.run = RunInfo{BRINDEL_VERSION, started, now_utc(), summary_settings(settings),
                          this_platform(to_string(engine.kind()), runtime().size())};
    summary.totals = totals;
    summary.loop_dropped = totals.loop_dropped;
    summary.local_drops = totals.local_drops;
    // The sockets of one port come together: their counts are the port's.
    for (const ServedPort& p : served) {
        const BouncerReport r = p.counters->load();
        if (summary.ports.empty() || summary.ports.back().port != p.port) {
            summary.ports.push_back({p.port, 0, 0, 0, 0});
        }
        auto& port = summary.ports.back();
        port.rcvd += r.pkts_rcvd;
        port.sent += r.pkts_sent;
        port.invalid_key += r.invalid_key;
        port.decode_error += r.decode_error;
    }
    if (auto failed = write_summary(*settings.summary, format_bouncer_summary(summary))) {
        return Result<void>::failure(*failed);
    }
    return Result<void>();
}

}  // namespace

asio::awaitable<Result<int>> run_server(BouncerSettings settings, Engine& engine) {
    BRINDEL_LOG_FIELDS(log::Level::Info, bouncer,
                       ({"listen_addr", settings.listen_address}, {"base_port", settings.base_port},
                        {"num_sessions", settings.num_sessions}, {"output_mode", to_string(settings.output_mode)},
                        {"tag", settings.tag}),
                       "Starting server");
    // Shared with the task that ends the run after its duration, which may outlive this one.
    const auto ending_ptr = std::make_shared<InterruptListener>(co_await asio::this_coro::executor);
    InterruptListener& ending = *ending_ptr;
    const ReportTime started = now_utc();

    const std::optional<std::uint16_t> end_port = detail::end_port(settings.base_port, settings.num_sessions);
    if (!end_port) {
        co_return Result<int>::failure(
            fmt::format("Port range overflow: base_port {} + num_sessions {} exceeds u16::MAX ({})",
                        settings.base_port, settings.num_sessions, largest_port));
    }

    const Result<asio::ip::address> ip = parse_listen_address(settings.listen_address);
    if (!ip) co_return ip.failed();
    if (settings.summary) {
        if (auto unwritable = check_summary_path(*settings.summary)) co_return Result<int>::failure(*unwritable);
    }

    const PortSockets sockets = plan_port_sockets(engine.loops(), settings.num_sessions, open_files_limit());
    Result<std::vector<BoundPort>> bound = bind_ports(settings, ip.value(), engine, sockets.members);
    if (!bound) co_return bound.failed();
    if (sockets.limited) {
        BRINDEL_WARN(bouncer,
                     "Serving each port with {} of {} sockets (one per worker thread): the open-files limit ({}) "
                     "allows no more for {} ports, so a port's flows share fewer threads",
                     sockets.members, engine.loops(), open_files_limit(), settings.num_sessions);
    } else if (sockets.members > 1) {
        BRINDEL_INFO(bouncer, "Serving each port with {} sockets, one per worker thread, in a SO_REUSEPORT group",
                     sockets.members);
    }

    BouncerAggregator aggregator =
        start_aggregator<BouncerKind>(settings.interval, settings.output_mode, settings.tag, {},
                                      [ending_ptr] { ending_ptr->interrupt(); });
    auto counter_set = std::make_shared<CounterSet<BouncerCounters>>();
    std::optional<MetricsServer> metrics;
    if (settings.metrics) {
        Result<MetricsServer> served = serve_bouncer_metrics(
            *settings.metrics, RoleLabels{"bouncer", settings.tag.value_or("")},
            run_place(to_string(engine.kind()), engine.loops()), settings.metrics_per_port, counter_set);
        if (!served) co_return served.failed();
        metrics.emplace(std::move(served.value()));
    }

    const HoldLimits hold{settings.max_delay, static_cast<std::size_t>(settings.max_held)};
    auto group = std::make_shared<PortGroup>(PortRules(settings.key, settings.base_port, *end_port,
                                                       settings.plain_wire ? Wire::Plain : Wire::Extended, hold,
                                                       sockets.members));
    if (group->rules.totals) group->rules.totals->reserve(bound.value().size());
    if (settings.plain_wire) {
        BRINDEL_INFO(bouncer, "Wire extension off (--plain-wire): every request gets the plain 32-byte reply");
    } else if (!group->rules.tally->ready()) {
        BRINDEL_WARN(bouncer, "No memory for the walkers' counts: walkers that ask for their loss direction get none");
    }
    std::vector<ServedPort> served;
    served.reserve(bound.value().size());
    // One block holds every socket's record, each shared through the block:
    // a record of its own per socket would cost its 128 bytes again in
    // allocation and alignment.
    auto records = std::make_shared<std::vector<BouncerCounters>>(bound.value().size());
    for (std::size_t i = 0; i < bound.value().size(); ++i) {
        BoundPort& b = bound.value()[i];
        auto counters = std::shared_ptr<BouncerCounters>(records, &(*records)[i]);
        counter_set->add(counters, b.port);
        if (group->rules.totals) group->rules.totals->add(counters.get());
        co_await aggregator.send_counters(counters);
        PortTask task = engine.start_port(b.loop, std::move(b.socket), counters, group, b.port, b.member);
        served.push_back({b.port, std::move(counters), std::move(task)});
    }
    // The bound list's sockets now belong to the ports; give its memory back.
    std::vector<BoundPort>().swap(bound.value());
    if (settings.duration) spawn([ending_ptr, d = *settings.duration](TaskId) { return end_after(ending_ptr, d); });

    co_await ending.ready();
    announce_end(ending);
    co_await close_ports(served, engine);
    const BouncerReport totals = co_await aggregator.finish();
    if (settings.summary) {
        const Result<void> written = write_bouncer_summary(settings, served, totals, started, engine);
        if (!written) co_return written.failed();
    }
    // Report lines that were never written (refused, or nobody read them in
    // time) leave the run failed, after its summary is written.
    co_return ReportLines::standard_output().lost_lines() ? 1 : 0;
}

}  // namespace brindel
