#include "walker_session.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "deadline_queue.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "icmp.hpp"
#include "socket_utils.hpp"
#include "udp_msg.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

// The unreachable reports that the system delivers as socket errors.
enum class Unreachable { None, Port, Host, Network };

Unreachable unreachable_kind(const error_code& error) {
    if (error == asio::error::connection_refused || error == asio::error::connection_reset) return Unreachable::Port;
    if (error == asio::error::host_unreachable) return Unreachable::Host;
    if (error == asio::error::network_unreachable) return Unreachable::Network;
    return Unreachable::None;
}

}  // namespace

std::string detail::local_address_text(int fd) {
    const std::string local = local_address(fd);
    return local.empty() ? std::string("None") : "Some(" + local + ")";
}

std::uint64_t detail::nanoseconds_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

Clock::duration detail::first_tracer_delay(Clock::duration pace) {
    if (pace <= Clock::duration::zero()) return Clock::duration::zero();
    return Clock::duration(static_cast<Clock::rep>(random_u64() % static_cast<std::uint64_t>(pace.count())));
}

UnreachableKind detail::kind_of_send_error(const error_code& error) {
    switch (unreachable_kind(error)) {
        case Unreachable::Port: return UnreachableKind::PortUnreachable;
        case Unreachable::Host: return UnreachableKind::HostUnreachable;
        case Unreachable::Network: return UnreachableKind::NetworkUnreachable;
        case Unreachable::None: break;
    }
    return UnreachableKind::Other;
}

namespace {

// The errors with which a receive tells of an ICMP report queued for the socket.
bool tells_of_icmp(const error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    const int e = error.value();
    return e == ECONNREFUSED || e == ECONNRESET || e == EHOSTUNREACH || e == ENETUNREACH || e == EACCES ||
           e == EPROTO || e == EHOSTDOWN || e == ENONET;
}

// Same family, address and port; for IPv6 also the same flow information and scope id.
bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) {
    if (a.protocol() != b.protocol() || a.port() != b.port() || a.address() != b.address()) return false;
    if (!a.address().is_v6()) return true;
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

}  // namespace

TracerVerdict check_tracer(const ReceiveOutcome& received, const OutstandingTracer& tracer) {
    if (received.error) {
        if (!tells_of_icmp(received.error)) return TracerVerdict::Failed;
        switch (unreachable_kind(received.error)) {
            case Unreachable::Port:
                BRINDEL_TRACE_LIMITED(walker, "ICMP unreachable on recv: {}", received.error.message());
                break;
            case Unreachable::Host:
                BRINDEL_TRACE_LIMITED(walker, "Host unreachable on recv: {}", received.error.message());
                break;
            case Unreachable::Network:
                BRINDEL_TRACE_LIMITED(walker, "Network unreachable on recv: {}", received.error.message());
                break;
            case Unreachable::None:
                BRINDEL_TRACE_LIMITED(walker, "ICMP report on recv: {}", received.error.message());
                break;
        }
        return TracerVerdict::KeepWaiting;
    }
    if (!same_endpoint(received.source, tracer.target)) {
        BRINDEL_TRACE_LIMITED(walker, "Ignoring response from {}", endpoint_text(received.source));
        return TracerVerdict::KeepWaiting;
    }
    const DecodeResult decoded = decode(received.datagram.data(), received.datagram.size());
    if (!decoded) {
        BRINDEL_DEBUG_LIMITED(walker, "Error in check_tracer: {}", decoded.error().to_string());
        return TracerVerdict::KeepWaiting;
    }
    const ProbeDatagram& reply = decoded.value();
    if (reply.seq != tracer.seq) {
        BRINDEL_DEBUG_LIMITED(walker, "Invalid seq, expected {} got {}", tracer.seq, reply.seq);
        return TracerVerdict::KeepWaiting;
    }
    if (reply.key != tracer.key) {
        BRINDEL_DEBUG_LIMITED(walker, "Invalid key, got {}", reply.key);
        return TracerVerdict::KeepWaiting;
    }
    if (reply.payload != tracer.payload) {
        BRINDEL_DEBUG_LIMITED(walker, "Invalid payload");
        return TracerVerdict::KeepWaiting;
    }
    return TracerVerdict::Accepted;
}

bool detail::count_send_error(TaskId id, const error_code& error, WalkerCounters& counters) {
    bool unreachable = true;
    switch (unreachable_kind(error)) {
        case Unreachable::Port:
            BRINDEL_DEBUG_LIMITED(walker, "Walker {} port unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::Host:
            BRINDEL_DEBUG_LIMITED(walker, "Walker {} host unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::Network:
            BRINDEL_DEBUG_LIMITED(walker, "Walker {} network unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::None:
            BRINDEL_ERROR_LIMITED(walker, "Walker {} send_to() error: {}", id, error.message());
            count(counters.send_error);
            unreachable = false;
            break;
    }
    // A failed send counts as sent too.
    count(counters.pkts_sent);
    return unreachable;
}

LoopResults& WalkPlan::results_of(const asio::io_context& loop) {
    for (const auto& r : loops) {
        if (r->loop == &loop) return *r;
    }
    // Only the runtime's loops run sessions, and the plan has one table for each.
    std::abort();
}

std::shared_ptr<WalkPlan> make_walk_plan(const asio::ip::address& address, std::uint16_t low, std::uint16_t high,
                                         std::uint64_t key, ClientMode mode, Clock::duration reply_timeout,
                                         Clock::duration pace) {
    auto plan = std::make_shared<WalkPlan>();
    asio::ip::address target = address;
    if (target.is_v6()) target = asio::ip::address_v6(target.to_v6().to_bytes());
    if (low <= high) plan->targets.reserve(static_cast<std::size_t>(high - low) + 1);
    for (std::uint32_t port = low; port <= high; ++port) {
        plan->targets.emplace_back(target, static_cast<std::uint16_t>(port));
    }
    plan->key = key;
    plan->low = low;
    plan->high = high;
    plan->mode = mode;
    plan->reply_timeout = reply_timeout;
    plan->pace = pace;
    const auto max_rtt = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(reply_timeout).count());
    const std::size_t ports = low <= high ? static_cast<std::size_t>(high - low) + 1 : 0;
    const bool shared = share_port_table(ports, runtime().size());
    if (shared) plan->tables.push_back(std::make_unique<PortTable>(low, high, max_rtt, PortTableWriters::Many));
    for (std::size_t i = 0; i < runtime().size(); ++i) {
        if (!shared) plan->tables.push_back(std::make_unique<PortTable>(low, high, max_rtt));
        auto results = std::make_unique<LoopResults>(*plan->tables.back(), max_rtt);
        results->loop = &runtime().loop(i);
        plan->loops.push_back(std::move(results));
    }
    return plan;
}

void end_pacing_on_this_loop() { DeadlineQueue::end_interruptible_on_this_loop(); }

namespace {

// A session's buffers and the tracer it waits for, kept apart from its
// coroutine so that the checks below are plain functions.
struct SessionIo {
    explicit SessionIo(std::uint64_t session_key) : key(session_key), payload(random_u64()), receiver(recv_buffer) {}

    std::uint64_t key;
    std::uint64_t payload;
    std::uint64_t seq = 0;
    std::size_t index = 0;           // the outstanding tracer's port, as its place in the range
    udp::endpoint target;
    Clock::time_point sent_at{};
    Clock::time_point due{};         // when the present tracer was due, in a paced run
    std::array<std::byte, datagram_size> send_buffer{};
    std::array<std::byte, datagram_size> recv_buffer{};
    std::array<std::byte, 64> error_payload{};
    InfoReceiver receiver;
    ReceivedInfo info;
};

// What one look at the socket found for the outstanding tracer.
enum class Found { Nothing, Reply, Refused, Failed };

}  // namespace

IcmpDetail detail::icmp_detail_of(const QueuedError& e) {
    IcmpDetail d;
    d.type = e.type;
    d.code = e.code;
    d.ipv6 = e.ipv6;
    if (e.offender.ss_family == AF_INET) {
        std::memcpy(d.offender.data(), &reinterpret_cast<const sockaddr_in&>(e.offender).sin_addr, 4);
    } else if (e.offender.ss_family == AF_INET6) {
        std::memcpy(d.offender.data(), &reinterpret_cast<const sockaddr_in6&>(e.offender).sin6_addr, 16);
    }
    return d;
}

bool detail::drain_error_queue(TaskId id, int fd, std::span<std::byte> scratch, const OutstandingTracer& tracer,
                               std::size_t index, bool waiting, LoopResults& results, bool after_first,
                               WalkerCounters& counters) {
    bool settled = false;
    QueuedError e;
    while (take_queued_error(fd, scratch, e)) {
        const DecodeResult d = decode(scratch.data(), e.payload_size);
        const bool ours = waiting && !settled && d && d.value().seq == tracer.seq && d.value().key == tracer.key &&
                          d.value().payload == tracer.payload;
        const IcmpDetail detail = icmp_detail_of(e);
        if (!ours) {
            BRINDEL_DEBUG_LIMITED(walker, "Walker {} ICMP {} from {} for no outstanding tracer", id,
                                  to_string(detail.kind()), detail.offender_text());
            continue;
        }
        settled = true;
        BRINDEL_TRACE(walker, "Walker {} tracer to {} refused: ICMP {} from {}", id, endpoint_text(tracer.target),
                      to_string(detail.kind()), detail.offender_text());
        count(counters.icmp_unreachable);
        results.ports.on_unreachable(index, detail.kind(), detail, after_first);
    }
    return settled;
}

namespace {

// Takes the datagrams and errors that the socket holds and judges them
// against the outstanding tracer, up to its reply; what settles it is
// returned, the rest is ignored as check_tracer says.
Found take_available(TaskId id, int fd, SessionIo& io, bool waiting, LoopResults& results, bool after_first,
                     WalkerCounters& counters) {
    Found found = Found::Nothing;
    const OutstandingTracer tracer{io.target, io.seq, io.key, io.payload};
    for (;;) {
        const long n = io.receiver.receive(fd, io.info);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return found;
            if (error == EINTR) continue;
            // An ICMP report keeps the wait going; the error queue says whose it is.
            const ReceiveOutcome failed{error_code(error, boost::system::system_category()), {}, {}};
            if (check_tracer(failed, tracer) == TracerVerdict::KeepWaiting) {
                if (detail::drain_error_queue(id, fd, io.error_payload, tracer, io.index, waiting && found == Found::Nothing,
                                              results, after_first, counters)) {
                    found = Found::Refused;
                }
                continue;
            }
            BRINDEL_ERROR_LIMITED(walker, "Walker {} receive error: {}", id, std::strerror(error));
            count(counters.recv_error);
            if (waiting && found == Found::Nothing) found = Found::Failed;
            return found;
        }
        if (io.info.have_drops) counters.local_drops.store(io.info.drops, std::memory_order_relaxed);
        if (!waiting || found != Found::Nothing) continue;
        udp::endpoint source;
        std::memcpy(source.data(), &io.info.source, std::min<std::size_t>(io.info.source_size, sizeof(sockaddr_in6)));
        const ReceiveOutcome received{error_code(), source,
                                      std::span<const std::byte>(io.recv_buffer.data(), static_cast<std::size_t>(n))};
        if (check_tracer(received, tracer) == TracerVerdict::Accepted) {
            BRINDEL_TRACE(walker, "Tracer received, len: {} src: {}", n, endpoint_text(source));
            const auto rtt = Clock::now() - io.sent_at;
            const auto rtt_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count());
            count(counters.pkts_rcvd);
            results.ports.on_received(io.index, rtt_ns, after_first);
            results.rtt.record(rtt_ns);
            // What else the socket holds can only be late or stray and waits
            // for the next look: every datagram that arrives wakes the wait
            // again, so nothing is left behind, and the look that would only
            // find the socket empty is saved.
            return Found::Reply;
        }
    }
}

// Waits until `entry` expires, taking and ignoring whatever the socket
// receives meanwhile (late replies, late ICMP reports).
asio::awaitable<void> idle_until_expired(TaskId id, udp::socket& socket, DeadlineQueue::Entry& entry, SessionIo& io,
                                         LoopResults& results, WalkerCounters& counters) {
    while (!entry.expired()) {
        const auto [error] = co_await socket.async_wait(udp::socket::wait_read, as_value);
        if (error) continue;  // the deadline queue cancelled the wait
        take_available(id, socket.native_handle(), io, false, results, false, counters);
    }
}

}  // namespace

// A session sends with one system call and waits for readiness rather than
// for a receive operation, then takes what the socket holds with recvmsg,
// which also brings the socket's drop count; a receive that reports an ICMP
// error sends the session to the socket's error queue, where the report and
// the datagram that caused it wait. The tracer's deadline sits in the loop's
// deadline queue, which cancels the wait when it passes, rather than in a
// timer raced against it. The deadline is set once per tracer and not renewed
// by datagrams that are ignored, so a stream of wrong replies cannot keep a
// tracer alive. A tracer whose send fails waits out its deadline all the
// same, so that a refusing route or firewall rule cannot make the session
// spin. The stop flag is read only between tracers, so a stopping run still
// settles every tracer it has sent.
asio::awaitable<void> run_walker(TaskId id, udp::socket socket, std::shared_ptr<WalkPlan> plan,
                                 std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> results) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, walker, ({"low", plan->low}, {"high", plan->high}), "Starting walker id {}",
                       id);
    BRINDEL_DEBUG(walker, "Walker {} socket: {}", id, detail::local_address_text(socket.native_handle()));
    plan->running.fetch_add(1, std::memory_order_relaxed);

    const int fd = socket.native_handle();
    error_code unknown;
    const int family = socket.local_endpoint(unknown).protocol().family();
    // A session needs no local address: it sends from the one socket it has.
    if (!enable_drop_count(fd) || !enable_error_queue(fd, family)) {
        BRINDEL_WARN(walker, "Walker {} cannot read ICMP reports or drop counts: {}", id, std::strerror(errno));
    }
    const auto executor = socket.get_executor();
    LoopResults& loop_results = plan->results_of(static_cast<asio::io_context&>(executor.context()));
    DeadlineQueue& deadlines = DeadlineQueue::of_this_loop(executor, plan->reply_timeout);
    DeadlineQueue* pauses = plan->pace > Clock::duration::zero()
                                ? &DeadlineQueue::of_this_loop(executor, plan->pace, true)
                                : nullptr;
    DeadlineQueue::Entry tracer_deadline(socket);
    DeadlineQueue::Entry pause(socket);
    SessionIo io(plan->key);
    bool reporting = true;
    bool after_first = false;
    int failed_walks = 0;
    std::unique_ptr<detail::WalkLosses> losses;
    if (plan->mode == ClientMode::Safe) losses = std::make_unique<detail::WalkLosses>(plan->targets.size());
    Clock::time_point walk_start = Clock::now();

    while (!plan->stopping.load(std::memory_order_relaxed)) {
        for (io.index = 0; io.index < plan->targets.size(); ++io.index) {
            if (plan->stopping.load(std::memory_order_relaxed)) break;
            if (pauses != nullptr) {
                // Tracers are due on a grid of the pace, so a late loop does not
                // slow the rate down; one held back by its reply starts the grid anew.
                const Clock::time_point now = Clock::now();
                io.due = io.seq == 0 ? now + detail::first_tracer_delay(plan->pace) : std::max(io.due + plan->pace, now);
                if (io.due > now) {
                    pauses->push(pause, io.due);
                    co_await idle_until_expired(id, socket, pause, io, loop_results, *counters);
                    if (plan->stopping.load(std::memory_order_relaxed)) break;
                }
            }
            io.target = plan->targets[io.index];
            ++io.seq;
            encode(ProbeDatagram{io.seq, plan->key, io.payload, plan->low, plan->high}, io.send_buffer);
            io.sent_at = Clock::now();
            const Clock::time_point deadline = io.sent_at + plan->reply_timeout;
            deadlines.push(tracer_deadline, deadline);
            loop_results.ports.on_sent(io.index);

            long sent = ::sendto(fd, io.send_buffer.data(), io.send_buffer.size(), MSG_DONTWAIT, io.target.data(),
                                 static_cast<socklen_t>(io.target.size()));
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A full send buffer: wait until it has room, then try once more.
                co_await socket.async_wait(udp::socket::wait_write, as_value);
                sent = ::sendto(fd, io.send_buffer.data(), io.send_buffer.size(), MSG_DONTWAIT, io.target.data(),
                                static_cast<socklen_t>(io.target.size()));
            }
            if (sent < 0) {
                const error_code error(errno, boost::system::system_category());
                if (detail::count_send_error(id, error, *counters)) {
                    loop_results.ports.on_unreachable(io.index, detail::kind_of_send_error(error), after_first);
                } else {
                    loop_results.ports.on_send_error(io.index, after_first);
                }
                take_available(id, fd, io, false, loop_results, after_first, *counters);
                co_await idle_until_expired(id, socket, tracer_deadline, io, loop_results, *counters);
                continue;
            }
            BRINDEL_TRACE(walker, "Walker {} sent tracer to {} {} bytes", id, endpoint_text(io.target), sent);
            count(counters->pkts_sent);

            Found found = Found::Nothing;
            for (;;) {
                const auto [error] = co_await socket.async_wait(udp::socket::wait_read, as_value);
                // The only canceller of the wait is the deadline queue.
                const bool deadline_passed = tracer_deadline.expired() || Clock::now() >= deadline;
                // With an outcome and the deadline both there, one random bit picks which counts.
                if (error || (deadline_passed && (random_u64() & 1) != 0)) break;
                found = take_available(id, fd, io, true, loop_results, after_first, *counters);
                if (found != Found::Nothing || deadline_passed) break;
            }
            deadlines.remove(tracer_deadline);
            if (found == Found::Nothing || found == Found::Failed) {
                // A tracer abandoned after a receive error is lost as well, so
                // that every tracer sent ends in exactly one outcome.
                if (found == Found::Nothing) BRINDEL_TRACE(walker, "Walker {} timeout on {}", id, endpoint_text(io.target));
                count(counters->pkts_lost);
                loop_results.ports.on_lost(io.index, after_first);
                if (losses) losses->lost(io.index);
            }
        }
        if (plan->stopping.load(std::memory_order_relaxed)) break;
        after_first = true;

        if (reporting) {
            const Clock::time_point now = Clock::now();
            const std::uint64_t elapsed = detail::nanoseconds_between(walk_start, now);
            if (plan->mode == ClientMode::Safe) {
                Walk walk{elapsed, 0, {}};
                walk.drops = losses->end_walk(plan->low, walk.lost_ports);
                const bool clean = walk.drops == 0;
                // The controller reads at most this many failed walks before it
                // moves on; a full channel drops the report instead of stopping the walk.
                (void)results.try_send(std::move(walk));
                walk_start = now;
                if (clean || ++failed_walks == failed_walks_before_moving_on) {
                    reporting = false;
                    losses.reset();
                }
            } else {
                // Each session sends one of these and the channel holds one per session.
                co_await results.send(FirstWalk{elapsed});
                reporting = false;
            }
        }
        // A walk over no target would otherwise never give the loop back.
        if (plan->targets.empty()) co_await sleep_for(detail::empty_walk_pause);
    }
    plan->running.fetch_sub(1, std::memory_order_relaxed);
    BRINDEL_DEBUG(walker, "Walker {} stopped after {} tracers", id, io.seq);
}

}  // namespace brindel
