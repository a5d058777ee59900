#include "bouncer.hpp"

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

#include "aggregator.hpp"
#include "bouncer_metrics.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "run_end.hpp"
#include "summary.hpp"
#include "result.hpp"
#include "socket_utils.hpp"
#include "local_addresses.hpp"
#include "udp_msg.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::bouncer;

namespace {

// Where the port range starts in a datagram: bytes 24 to 31 hold low, high
// and four reserved bytes.
constexpr std::size_t range_offset = 24;
constexpr std::size_t range_size = datagram_size - range_offset;

constexpr unsigned largest_port = 65535;

// The local address for the start line, or why it cannot be read.
std::string local_address_text(const udp::socket& socket) {
    error_code error;
    const udp::endpoint local = socket.local_endpoint(error);
    return error ? error.message() : endpoint_text(local);
}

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

// A bound socket and the loop it was registered with, which is the loop its
// port task will run on.
struct BoundPort {
    std::uint16_t port;
    asio::io_context* loop;
    udp::socket socket;
};

// The ports being served: each socket with the loop and the task that serve
// it. The list is never resized once made, so each task may hold its socket
// by reference for as long as it runs.
struct ServedPort {
    std::uint16_t port;
    asio::io_context* loop;
    udp::socket socket;
    std::shared_ptr<BouncerCounters> counters;
    JoinHandle task;
};

struct ServedPorts {
    explicit ServedPorts(std::vector<BoundPort> bound) {
        ports.reserve(bound.size());
        for (BoundPort& b : bound) ports.push_back({b.port, b.loop, std::move(b.socket), {}, {}});
    }
    std::vector<ServedPort> ports;
};

// Binds every port of the range before any task starts: a bouncer that cannot
// serve its whole range serves none of it. Each socket is registered with the
// loop its task will run on, so that the ports are spread over the workers.
Result<std::vector<BoundPort>> bind_ports(const BouncerSettings& settings, const asio::ip::address& ip) {
    std::vector<BoundPort> bound;
    bound.reserve(settings.num_sessions);
    for (unsigned i = 0; i < settings.num_sessions; ++i) {
        const auto port = static_cast<std::uint16_t>(settings.base_port + i);
        asio::io_context& loop = runtime().next_loop();
        const udp::endpoint address(ip, port);
        Result<udp::socket> socket =
            create_udp_socket(loop.get_executor(), address, settings.recv_buffer, settings.send_buffer);
        if (!socket) {
            return Result<std::vector<BoundPort>>::failure(
                "Failed to bind " + endpoint_text(address) + ": " + socket.error(), socket.code());
        }
        bound.push_back(BoundPort{port, &loop, std::move(socket.value())});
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

// Bytes 24 to 31 of every reply of a bouncer: its port range and four zeros.
std::array<std::byte, range_size> range_bytes(std::uint16_t base_port, std::uint16_t end_port) {
    std::array<std::byte, datagram_size> whole{};
    encode(ProbeDatagram{.low = base_port, .high = end_port}, whole);
    std::array<std::byte, range_size> range{};
    std::memcpy(range.data(), whole.data() + range_offset, range_size);
    return range;
}

// Whether a datagram may be one of this bouncer's own replies: it comes from
// a port of the range and from an address of this host. Such a datagram is
// never answered, since two ports answering each other's replies would
// bounce one datagram between them for ever.
bool from_own_range(const ReceivedInfo& info, std::uint16_t base_port, std::uint16_t end_port) {
    std::uint16_t port = 0;
    if (info.source.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in&>(info.source).sin_port);
    } else if (info.source.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(info.source).sin6_port);
    }
    if (port < base_port || port > end_port) return false;
    return is_local_address(reinterpret_cast<const sockaddr*>(&info.source), info);
}

// Decodes a received request and checks its key; a refused one is counted and
// logged here. Kept out of the coroutine so that its locals stay off the
// task's frame, which every served port keeps for as long as it runs.
bool accept_request(TaskId id, std::span<const std::byte> datagram, const ReceivedInfo& info, std::uint64_t key,
                    BouncerCounters& counters) {
    const DecodeResult request = decode(datagram.data(), datagram.size());
    if (!request) {
        BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} deserialization failed on packet from {}, error: {}", id,
                      sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)), request.error().to_string());
        count(counters.decode_error);
        return false;
    }
    if (request.value().key != key) {
        BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} invalid key {}", id, request.value().key);
        count(counters.invalid_key);
        return false;
    }
    return true;
}

// How many datagrams a port takes in one go before it lets the other tasks
// of its loop run.
constexpr int receive_batch = 64;

bool is_closed(const boost::system::error_code& error) {
    return error == asio::error::operation_aborted || error == asio::error::bad_descriptor;
}

}  // namespace

// The port waits for its socket to become readable and then takes every
// datagram that is there, each with the local address it was sent to, so that
// the reply leaves from that address (a bouncer bound to 0.0.0.0 on a host
// with several addresses must not answer from another one). The reply differs
// from its request only in bytes 24 to 31, so it is built by copying the
// range, encoded once at the start, over the received bytes: the request's
// own seq, key and payload stay as they arrived, nothing is re-encoded and
// nothing is allocated per datagram. A closed socket ends the task.
asio::awaitable<void> run_bouncer_port(TaskId id, udp::socket& socket, std::shared_ptr<BouncerCounters> counters,
                                       std::uint64_t key, std::uint16_t base_port, std::uint16_t end_port,
                                       std::uint16_t port) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, bouncer, ({"port", port}), "Starting bouncer id {} on {}", id,
                       local_address_text(socket));

    const std::array<std::byte, range_size> range = range_bytes(base_port, end_port);
    std::array<std::byte, datagram_size> buffer{};
    InfoReceiver receiver(buffer);
    ReceivedInfo info;
    const int fd = socket.native_handle();
    boost::system::error_code unknown;
    if (!enable_drop_count(fd) || !enable_local_address(fd, socket.local_endpoint(unknown).protocol().family())) {
        BRINDEL_WARN(bouncer, "Bouncer id {} cannot learn the local address of requests: {}", id,
                     std::strerror(errno));
    }
    for (;;) {
        const auto [wait_failure] = co_await socket.async_wait(udp::socket::wait_read, as_value);
        if (is_closed(wait_failure)) co_return;
        if (wait_failure) {
            BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on recv_from(): {}", id, wait_failure.message());
            count(counters->recv_error);
            continue;
        }
        for (int taken = 0;; ++taken) {
            if (taken == receive_batch) {
                taken = 0;
                co_await asio::post(socket.get_executor(), asio::deferred);
                if (!socket.is_open()) co_return;
            }
            const long n = receiver.receive(fd, info);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                if (errno == EBADF) co_return;
                BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on recv_from(): {}", id, std::strerror(errno));
                count(counters->recv_error);
                continue;
            }
            count(counters->pkts_rcvd);
            if (info.have_drops) counters->local_drops.store(info.drops, std::memory_order_relaxed);
            if (from_own_range(info, base_port, end_port)) {
                BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} ignored a datagram from its own port {}", id,
                              sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)));
                count(counters->loop_dropped);
                continue;
            }
            const std::span<const std::byte> request(buffer.data(), static_cast<std::size_t>(n));
            if (!accept_request(id, request, info, key, *counters)) continue;

            std::memcpy(buffer.data() + range_offset, range.data(), range_size);
            const auto* to = reinterpret_cast<const sockaddr*>(&info.source);
            long sent = send_from(fd, buffer, to, info.source_size, info);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A full send buffer: wait until it has room, then try once more.
                const auto [wait_error] = co_await socket.async_wait(udp::socket::wait_write, as_value);
                if (is_closed(wait_error)) co_return;
                sent = send_from(fd, buffer, to, info.source_size, info);
            }
            if (sent < 0) {
                BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on send_to(): {}", id, std::strerror(errno));
                count(counters->send_error);
                continue;
            }
            count(counters->pkts_sent);
        }
    }
}

namespace {

// Closes every port's socket on the loop that serves it, which ends its task,
// and waits for the tasks to end.
asio::awaitable<void> close_ports(ServedPorts& served) {
    for (ServedPort& p : served.ports) {
        asio::post(*p.loop, [&socket = p.socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
    }
    for (const ServedPort& p : served.ports) {
        const TaskOutcome outcome = co_await p.task.join();
        if (outcome.kind == TaskOutcome::Kind::Panicked) {
            BRINDEL_ERROR(bouncer, "Bouncer task panicked: {}", outcome.description);
        } else if (outcome.kind == TaskOutcome::Kind::Cancelled) {
            BRINDEL_ERROR(bouncer, "Bouncer task was cancelled: {}", outcome.description);
        }
    }
}

std::vector<Setting> settings_of(const BouncerSettings& s) {
    std::vector<Setting> out;
    out.push_back({"listen_address", s.listen_address});
    out.push_back({"base_port", std::uint64_t{s.base_port}});
    out.push_back({"num_sessions", std::uint64_t{s.num_sessions}});
    out.push_back({"output_mode", std::string(to_string(s.output_mode))});
    out.push_back({"interval_ms", s.interval});
    out.push_back({"tag", setting_or_null(s.tag)});
    out.push_back({"recv_buffer", setting_or_null(s.recv_buffer)});
    out.push_back({"send_buffer", setting_or_null(s.send_buffer)});
    out.push_back({"duration_s", seconds_or_null(s.duration)});
    out.push_back({"summary", setting_or_null(s.summary)});
    out.push_back({"metrics", setting_or_null(s.metrics)});
    out.push_back({"metrics_per_port", s.metrics_per_port});
    return out;
}

Result<void> write_bouncer_summary(const BouncerSettings& settings, const ServedPorts& served,
                                   const BouncerReport& totals, ReportTime started) {
    BouncerSummary summary;
    summary.run = RunInfo{BRINDEL_VERSION, started, now_utc(), settings_of(settings)};
    summary.totals = totals;
    summary.loop_dropped = totals.loop_dropped;
    summary.local_drops = totals.local_drops;
    summary.ports.reserve(served.ports.size());
    for (const ServedPort& p : served.ports) {
        const BouncerReport r = p.counters->load();
        summary.ports.push_back({p.port, r.pkts_rcvd, r.pkts_sent, r.invalid_key, r.decode_error});
    }
    if (auto failed = write_summary(*settings.summary, format_bouncer_summary(summary))) {
        return Result<void>::failure(*failed);
    }
    return Result<void>();
}

}  // namespace

asio::awaitable<Result<int>> run_server(BouncerSettings settings) {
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

    Result<std::vector<BoundPort>> bound = bind_ports(settings, ip.value());
    if (!bound) co_return bound.failed();

    BouncerAggregator aggregator =
        start_aggregator<BouncerKind>(settings.interval, settings.output_mode, settings.tag);
    auto counter_set = std::make_shared<CounterSet<BouncerCounters>>();
    std::optional<MetricsServer> metrics;
    if (settings.metrics) {
        Result<MetricsServer> served = serve_bouncer_metrics(
            *settings.metrics, RoleLabels{"bouncer", settings.tag.value_or("")}, settings.metrics_per_port, counter_set);
        if (!served) co_return served.failed();
        metrics.emplace(std::move(served.value()));
    }

    // The sockets stay here, where they outlive their tasks: closing one is
    // what ends its task.
    ServedPorts served(std::move(bound.value()));
    for (ServedPort& p : served.ports) {
        p.counters = std::make_shared<BouncerCounters>();
        counter_set->add(p.counters, p.port);
        co_await aggregator.send_counters(p.counters);
        p.task = spawn_call_on(*p.loop, &run_bouncer_port, p.socket, p.counters, settings.key, settings.base_port,
                               *end_port, p.port);
    }
    if (settings.duration) spawn([ending_ptr, d = *settings.duration](TaskId) { return end_after(ending_ptr, d); });

    co_await ending.ready();
    announce_end(ending);
    co_await close_ports(served);
    const BouncerReport totals = co_await aggregator.finish();
    if (settings.summary) {
        const Result<void> written = write_bouncer_summary(settings, served, totals, started);
        if (!written) co_return written.failed();
    }
    co_return 0;
}

}  // namespace brindel
