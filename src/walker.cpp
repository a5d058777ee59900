/*
 * Asks the target for the bouncer's port range, then runs sessions that walk that range over and
 * over with UDP tracers and count what comes back. run_client drives it: probe_target fetches the
 * range, build_targets makes one list shared by the sessions, and each run_walker coroutine owns
 * its socket and has one tracer in flight at a time. check_tracer judges what a session receives,
 * and the result goes into counters that the session shares with the aggregator. Reports of early
 * walks travel over one channel back to run_client, which uses them to pace the start of sessions.
 * After that it waits on the join handles, since a session's loop has no normal end.
 */
#include "walker.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <netinet/in.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "aggregator.hpp"
#include "deadline_queue.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "socket_utils.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

constexpr auto probe_period = std::chrono::seconds(1);
// Extra wait after a failed probe send, on top of the ticker's period, so that a lasting error
// does not flood the log.
constexpr auto probe_send_pause = std::chrono::seconds(1);
// Counted anew from each report with drops, so it limits the silence between reports and not the
// whole wait for a session.
constexpr auto session_start_limit = std::chrono::seconds(30);
constexpr auto first_walk_limit = std::chrono::seconds(60);
// The longest sleep between two looks at the join handles; it bounds how late wait_for_first_walks
// notices that the sessions have ended.
constexpr auto first_walk_poll = std::chrono::milliseconds(100);
constexpr auto first_walk_pause = std::chrono::milliseconds(10);
constexpr auto empty_walk_pause = std::chrono::seconds(1);

// The unreachable reports that the system delivers as socket errors.
enum class Unreachable { None, Port, Host, Network };

// Refused and reset both count as a port report. None covers a success as well as errors of other
// kinds, so callers test the error code first.
Unreachable unreachable_kind(const error_code& error) {
    if (error == asio::error::connection_refused || error == asio::error::connection_reset) return Unreachable::Port;
    if (error == asio::error::host_unreachable) return Unreachable::Host;
    if (error == asio::error::network_unreachable) return Unreachable::Network;
    return Unreachable::None;
}

// Same family, address and port; for IPv6 also the same flow information and scope id.
bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) {
    if (a.protocol() != b.protocol() || a.port() != b.port() || a.address() != b.address()) return false;
    if (!a.address().is_v6()) return true;
    // The casts are valid because the family test above has already sent IPv4 endpoints away; only
    // here is the storage known to hold a sockaddr_in6.
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

// The local address in debug form: "Some(0.0.0.0:40001)", or "None" when it cannot be read.
std::string local_address_text(const udp::socket& socket) {
    error_code error;
    const udp::endpoint local = socket.local_endpoint(error);
    return error ? std::string("None") : "Some(" + endpoint_text(local) + ")";
}

std::uint64_t nanoseconds_between(Clock::time_point from, Clock::time_point to) {
    // Without this guard a negative difference would wrap to a huge number in the unsigned cast.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// ---------------------------------------------------------------------------
// Target probe

// The outcome of one receive on the probe socket, kept where the waiting code
// can see it even when the tick won the race against it.
struct ProbeReceive {
    bool done = false;
    error_code error;
    std::size_t size = 0;
};

// The caller keeps the buffer and `out` alive until this coroutine has ended, because both are
// written after the receive resumes.
asio::awaitable<void> receive_into(udp::socket& socket, std::span<std::byte> buffer, ProbeReceive& out) {
    auto [error, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()), as_value);
    // An aborted receive leaves `out` untouched, so `done` stays false and probe_target can tell a
    // cancelled wait from a real error.
    if (error == asio::error::operation_aborted) co_return;
    out = {true, error, n};
}

// Splits "host:port" at its last colon; brackets around an IPv6 host are dropped.
std::pair<std::string, std::string> split_destination(const std::string& destination) {
    // The last colon is the one before the port even when the host has colons of its own:
    // "[::1]:4000" gives "::1" and "4000", and so does "::1:4000". Without a colon the whole text
    // is the host and the port is empty.
    const auto colon = destination.rfind(':');
    if (colon == std::string::npos) return {destination, ""};
    std::string host = destination.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, destination.substr(colon + 1)};
}

// Resolves the destination and connects the socket to the first address that
// takes it; the error text of the last attempt otherwise.
asio::awaitable<std::optional<std::string>> connect_to(udp::socket& socket, const std::string& destination) {
    const auto [host, port] = split_destination(destination);
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] = co_await resolver.async_resolve(host, port, udp::resolver::flags(), as_value);
    if (error) co_return error.message();
    if (results.empty()) co_return std::string("could not resolve to any address");
    // Connecting a UDP socket sends nothing and only fixes the peer, so success here does not show
    // that the target is reachable. An address that the socket cannot take leaves its error in
    // `error` and the next one is tried; the last error is what the caller sees.
    for (const auto& entry : results) {
        // A call interrupted by a signal says nothing about the address, so the same one is tried
        // again instead of being passed over.
        do {
            socket.connect(entry.endpoint(), error);
        } while (error == asio::error::interrupted);
        if (!error) co_return std::nullopt;
    }
    co_return error.message();
}

// ---------------------------------------------------------------------------
// Walker session

}  // namespace

// ---------------------------------------------------------------------------

asio::awaitable<Result<ProbeOutcome>> probe_target(std::string destination, std::uint64_t key) {
    BRINDEL_INFO(walker, "Probing target {}", destination);
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    error_code error;
    socket.open(udp::v4(), error);
    // Bind is skipped when open failed, which keeps the first error in place; one check then
    // covers both steps.
    if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
    if (error) co_return Result<ProbeOutcome>::failure("Probe bind() error: " + error.message());

    if (auto failed = co_await connect_to(socket, destination)) {
        co_return Result<ProbeOutcome>::failure("Probe connect() error: " + *failed);
    }
    // connect_to does not say which of the resolved addresses took, so it is read back from the
    // socket. This address becomes the one that the sessions walk.
    const udp::endpoint peer = socket.remote_endpoint(error);
    if (error) co_return Result<ProbeOutcome>::failure("Probe connect() error: " + error.message());

    // Every retransmission carries the same bytes, so a reply to any of them will do.
    const std::uint64_t payload = random_u64();
    std::array<std::byte, datagram_size> probe{};
    // The sequence number and both ports go out as zero. The answer brings the port range in `low`
    // and `high`, and its sequence number is not checked.
    encode(ProbeDatagram{0, key, payload, 0, 0}, probe);
    std::array<std::byte, datagram_size> reply{};

    Ticker ticker(executor, probe_period);
    // Only an answer that passes all the checks below leaves this loop. Errors and wrong datagrams
    // are logged and waited past, so a silent target keeps the probe going without a limit.
    for (;;) {
        // Made fresh on each pass, so that an outcome handled in the last pass is not seen again.
        ProbeReceive received;
        const std::size_t winner = co_await first_of(ticker.ready(), receive_into(socket, reply, received));
        if (winner == 0) {
            ticker.take();
            auto [send_error, sent] = co_await socket.async_send(asio::buffer(probe), as_value);
            if (send_error) {
                BRINDEL_ERROR(walker, "Probe error: {}", send_error.message());
                co_await sleep_for(probe_send_pause);
            } else {
                BRINDEL_INFO(walker, "Probe sent to {} {} bytes", destination, sent);
            }
        }
        // Tested whichever side won: a receive can finish together with the tick, and its datagram
        // would be thrown away if the tick's branch went straight back to the loop's start.
        if (!received.done) continue;
        if (received.error) {
            BRINDEL_ERROR(walker, "Probe receive error: {}", received.error.message());
            continue;
        }
        // The socket is connected, so the system passes on datagrams from the peer alone. That is
        // why the source is not compared here as it is in check_tracer.
        const DecodeResult decoded = decode(reply.data(), received.size);
        if (!decoded) {
            BRINDEL_ERROR(walker, "Decode failed: {}", decoded.error().to_string());
            continue;
        }
        const ProbeDatagram& answer = decoded.value();
        if (answer.key != key) {
            BRINDEL_ERROR(walker, "Invalid key in probe resonse");
            continue;
        }
        if (answer.payload != payload) {
            BRINDEL_ERROR(walker, "Invalid payload in probe response");
            continue;
        }
        BRINDEL_INFO(walker, "Probe response ports {} to {}", answer.low, answer.high);
        // The range is handed on as received; run_client is the one that turns down a low port
        // above the high one.
        co_return ProbeOutcome{peer.address(), answer.low, answer.high};
    }
}

// Runs from the error through source, decoding, sequence number and key to payload, and stops at
// the first mismatch. A mismatch means the datagram is not this tracer's answer, which says
// nothing about the tracer itself, so the result is KeepWaiting and run_walker's deadline still
// decides.
TracerVerdict check_tracer(const ReceiveOutcome& received, const OutstandingTracer& tracer) {
    if (received.error) {
        // An unreachable report does not settle the tracer. If no valid reply follows in time,
        // run_walker counts it as lost, not as unreachable.
        switch (unreachable_kind(received.error)) {
            case Unreachable::Port:
                BRINDEL_TRACE(walker, "ICMP unreachable on recv: {}", received.error.message());
                return TracerVerdict::KeepWaiting;
            case Unreachable::Host:
                BRINDEL_TRACE(walker, "Host unreachable on recv: {}", received.error.message());
                return TracerVerdict::KeepWaiting;
            case Unreachable::Network:
                BRINDEL_TRACE(walker, "Network unreachable on recv: {}", received.error.message());
                return TracerVerdict::KeepWaiting;
            case Unreachable::None:
                return TracerVerdict::Failed;
        }
    }
    // The reply has to come from the very address and port that the tracer went to; an answer sent
    // from another port of the same host is ignored.
    if (!same_endpoint(received.source, tracer.target)) {
        BRINDEL_TRACE(walker, "Ignoring response from {}", endpoint_text(received.source));
        return TracerVerdict::KeepWaiting;
    }
    const DecodeResult decoded = decode(received.datagram.data(), received.datagram.size());
    if (!decoded) {
        BRINDEL_DEBUG(walker, "Error in check_tracer: {}", decoded.error().to_string());
        return TracerVerdict::KeepWaiting;
    }
    const ProbeDatagram& reply = decoded.value();
    // Sorts out late replies. Say the range has one port and tracer 7 has timed out: if its reply
    // comes while tracer 8 is waiting, the source matches but 7 is not 8, so it is ignored and 7
    // stays lost.
    if (reply.seq != tracer.seq) {
        BRINDEL_DEBUG(walker, "Invalid seq, expected {} got {}", tracer.seq, reply.seq);
        return TracerVerdict::KeepWaiting;
    }
    if (reply.key != tracer.key) {
        BRINDEL_DEBUG(walker, "Invalid key, got {}", reply.key);
        return TracerVerdict::KeepWaiting;
    }
    // run_walker draws one payload per session, so this also tells apart sessions that use the
    // same key and have reached the same sequence number.
    if (reply.payload != tracer.payload) {
        BRINDEL_DEBUG(walker, "Invalid payload");
        return TracerVerdict::KeepWaiting;
    }
    return TracerVerdict::Accepted;
}

// Raises exactly one of icmp_unreachable and send_error, then pkts_sent. The caller must not count
// the send again, and run_walker skips to the next target without waiting, so such a tracer
// appears neither as received nor as lost.
void detail::count_send_error(TaskId id, const error_code& error, WalkerCounters& counters) {
    switch (unreachable_kind(error)) {
        case Unreachable::Port:
            BRINDEL_DEBUG(walker, "Walker {} port unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::Host:
            BRINDEL_DEBUG(walker, "Walker {} host unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::Network:
            BRINDEL_DEBUG(walker, "Walker {} network unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::None:
            BRINDEL_ERROR(walker, "Walker {} send_to() error: {}", id, error.message());
            count(counters.send_error);
            break;
    }
    // A failed send counts as sent too.
    count(counters.pkts_sent);
}

namespace {
// check_tracer for one receive outcome of the session. The records it needs are
// built here rather than in the session's coroutine, whose frame every session
// keeps for as long as it runs.
TracerVerdict examine(const error_code& error, const udp::endpoint& source,
                      const std::array<std::byte, datagram_size>& buffer, std::size_t n, const udp::endpoint& target,
                      std::uint64_t seq, std::uint64_t key, std::uint64_t payload) {
    // The span covers just the `n` bytes of this receive, because the buffer may still hold the
    // tail of an earlier, longer datagram. It is a view into the session's buffer and must not
    // outlive this call.
    const ReceiveOutcome received{error, source, std::span<const std::byte>(buffer.data(), n)};
    return check_tracer(received, OutstandingTracer{target, seq, key, payload});
}
}  // namespace

// The wait for a reply is the receive alone: the tracer's deadline sits in the
// loop's deadline queue, which cancels the receive when it passes, rather than
// in a timer task raced against it (a race of two tasks would start child
// coroutines for every tracer). The deadline is set once per tracer and not
// renewed by datagrams that are ignored, so a stream of wrong replies cannot
// keep a tracer alive.
asio::awaitable<void> run_walker(TaskId id, udp::socket socket,
                                 std::shared_ptr<const std::vector<udp::endpoint>> targets,
                                 std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> results,
                                 std::uint64_t key, std::uint16_t low, std::uint16_t high, ClientMode mode) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, walker, ({"low", low}, {"high", high}), "Starting walker id {}", id);
    BRINDEL_DEBUG(walker, "Walker {} socket: {}", id, local_address_text(socket));

    // The queue belongs to the loop that the socket is registered with, and this coroutine has to
    // run on that same loop.
    DeadlineQueue& deadlines = DeadlineQueue::of_this_loop(socket.get_executor());
    // One entry serves all tracers of the session in turn, which works because no two of them are
    // in flight together. It has to be out of the queue before the next push.
    DeadlineQueue::Entry tracer_deadline(socket);
    // Raised before use, so the first tracer carries 1. It runs on across walks and is not reset,
    // which keeps numbers from repeating within a session.
    std::uint64_t seq = 0;
    const std::uint64_t payload = random_u64();
    // True while run_client may still be waiting for this session's walks; once false, the walks
    // go on without reports.
    bool reporting = true;
    std::uint64_t lost_at_walk_start = 0;
    Clock::time_point walk_start = Clock::now();
    std::array<std::byte, datagram_size> send_buffer{};
    std::array<std::byte, datagram_size> recv_buffer{};
    udp::endpoint source;

    for (;;) {
        for (const udp::endpoint& target : *targets) {
            // A number is used up even when the send fails, so gaps in the numbers are normal.
            ++seq;
            encode(ProbeDatagram{seq, key, payload, low, high}, send_buffer);
            auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(send_buffer), target, as_value);
            if (send_error) {
                detail::count_send_error(id, send_error, *counters);
                continue;
            }
            BRINDEL_TRACE(walker, "Walker {} sent tracer to {} {} bytes", id, endpoint_text(target), sent);
            count(counters->pkts_sent);

            // Taken after the send has completed, so time spent waiting to send does not shorten
            // the wait for the reply.
            const Clock::time_point deadline = Clock::now() + response_timeout;
            deadlines.push(tracer_deadline, deadline);
            bool lost = false;
            for (;;) {
                auto [error, n] = co_await socket.async_receive_from(asio::buffer(recv_buffer), source, as_value);
                if (error == asio::error::operation_aborted && !tracer_deadline.expired()) {
                    // Not the deadline: the task itself is being cancelled.
                    throw boost::system::system_error(error);
                }
                // The clock is read as well because the deadline may have passed before the queue
                // got to cancel the receive.
                const bool deadline_passed = tracer_deadline.expired() || Clock::now() >= deadline;
                // With an outcome and the deadline both there, one random bit picks which counts.
                if (error == asio::error::operation_aborted || (deadline_passed && (random_u64() & 1) != 0)) {
                    lost = true;
                    break;
                }
                // Reached with the deadline passed when the random bit was 0. A valid reply then
                // still counts as received, while one that is ignored falls through to the
                // deadline test below and is lost.
                const TracerVerdict verdict = examine(error, source, recv_buffer, n, target, seq, key, payload);
                if (verdict == TracerVerdict::Accepted) {
                    BRINDEL_TRACE(walker, "Tracer received, len: {} src: {}", n, endpoint_text(source));
                    count(counters->pkts_rcvd);
                    break;
                }
                // Counted in recv_error alone: the tracer is given up without becoming a loss, and
                // the walk moves on to the next target.
                if (verdict == TracerVerdict::Failed) {
                    BRINDEL_ERROR(walker, "Walker {} receive error: {}", id, error.message());
                    count(counters->recv_error);
                    break;
                }
                // Another receive must not start now: the deadline's cancel may already have been
                // spent, and nothing would be left to end the wait.
                if (deadline_passed) {
                    lost = true;
                    break;
                }
            }
            // Every way out of the receive loop by `break` passes here. An entry left in the queue
            // could cancel the receive of a later tracer at the old deadline.
            deadlines.remove(tracer_deadline);
            if (lost) {
                BRINDEL_TRACE(walker, "Walker {} timeout on {}", id, endpoint_text(target));
                count(counters->pkts_lost);
            }
        }

        if (reporting) {
            const Clock::time_point now = Clock::now();
            const std::uint64_t elapsed = nanoseconds_between(walk_start, now);
            if (mode == ClientMode::Safe) {
                const std::uint64_t lost_now = counters->pkts_lost.load(std::memory_order_relaxed);
                // The growth of pkts_lost since the walk began, so it counts timeouts and not
                // failed sends or receive errors. With 5 lost at the start and 8 now it is 3; the
                // baseline then moves to 8, and a next walk without loss gives 0 and ends the
                // reporting.
                const std::uint64_t drops = lost_now - lost_at_walk_start;
                // A session that keeps losing keeps reporting after the controller
                // has stopped reading; a full channel drops the report instead of
                // stopping the walk.
                (void)results.try_send(Walk{elapsed, drops});
                if (drops != 0) {
                    lost_at_walk_start = lost_now;
                    walk_start = now;
                } else {
                    reporting = false;
                }
            } else {
                // Each session sends one of these and the channel holds one per session.
                co_await results.send(FirstWalk{elapsed});
                reporting = false;
            }
        }
        // A walk over no target would otherwise never give the loop back.
        if (targets->empty()) co_await sleep_for(empty_walk_pause);
    }
}

namespace {

// The per-session wait of the modes Sequential and Safe: until session
// `index` reports a walk without drops, or 30 s pass without a report.
asio::awaitable<void> wait_for_walk(std::size_t index, std::size_t count, Receiver<WalkResult>& results,
                                    const JoinHandle& session) {
    const std::size_t number = index + 1;
    Clock::time_point deadline = Clock::now() + session_start_limit;
    for (;;) {
        const std::size_t winner = co_await first_of(results.ready(), sleep_until(deadline));
        if (winner == 0) {
            std::optional<WalkResult> result = results.try_receive();
            if (!result) {
                // The channel said it was ready but gave nothing. The pause keeps this from
                // becoming a busy loop, and the deadline is left as it was so that it still runs
                // out.
                co_await sleep_for(first_walk_pause);
                continue;
            }
            if (const auto* first = std::get_if<FirstWalk>(&*result)) {
                BRINDEL_INFO(walker, "Walker {}/{} completed first walk in {}", number, count,
                             format_duration(first->elapsed_ns));
                co_return;
            }
            const Walk& walk = std::get<Walk>(*result);
            if (walk.drops == 0) {
                BRINDEL_INFO(walker, "Walker {}/{} completed walk in {}", number, count,
                             format_duration(walk.elapsed_ns));
                co_return;
            }
            BRINDEL_INFO(walker, "Walker {}/{} failed walk with {} drops", number, count, walk.drops);
            // A lossy report proves that the session is alive, so it gets the full time again. A
            // report with 2 drops at 20 s moves the limit to 50 s, and a clean one at 45 s is
            // still in time.
            deadline = Clock::now() + session_start_limit;
            continue;
        }
        // Giving up ends the wait and not the session: one that is still running keeps walking,
        // and run_client goes on to the next.
        if (session.is_finished()) {
            BRINDEL_WARN(walker, "Walker {} task finished unexpectedly", number);
        } else {
            BRINDEL_WARN(walker, "Walker {} first walk timeout (30s)", number);
        }
        BRINDEL_ERROR(walker, "Walker {} channel closed (walker failed or panicked)", number);
        co_return;
    }
}

// The first-walk wait of the mode Parallel: counts reports for at most 60 s.
asio::awaitable<void> wait_for_first_walks(std::size_t count, Receiver<WalkResult>& results,
                                           const std::vector<JoinHandle>& sessions) {
    // Set once for all sessions and not renewed by reports, unlike the wait for a single session.
    const Clock::time_point deadline = Clock::now() + first_walk_limit;
    std::size_t completed = 0;
    while (completed < count && Clock::now() < deadline) {
        // Cut to the deadline when that is nearer: with 40 ms left the sleep is 40 ms, not 100.
        const Clock::time_point wake = std::min(deadline, Clock::now() + first_walk_poll);
        const std::size_t winner = co_await first_of(results.ready(), sleep_until(wake));
        // The kind of report does not matter: in this mode a session sends a single one, after its
        // first walk, so reports and sessions match one to one.
        if (winner == 0 && results.try_receive()) {
            ++completed;
            continue;
        }
        // Looked at only when a pass brought no report. Once no session runs, no further report
        // can come, and waiting out the limit would be pointless.
        const bool any_running =
            std::any_of(sessions.begin(), sessions.end(), [](const JoinHandle& h) { return !h.is_finished(); });
        if (!any_running) break;
        co_await sleep_for(first_walk_pause);
    }
    if (completed < count) BRINDEL_WARN(walker, "{} walker(s) did not complete first walk", count - completed);
    BRINDEL_INFO(walker, "{} walker(s) have completed first walk", completed);
}

// The sessions' target list: the address with every port from low to high.
// An IPv6 address goes in without scope id (flow information is zero anyway).
std::shared_ptr<const std::vector<udp::endpoint>> build_targets(asio::ip::address address, std::uint16_t low,
                                                                std::uint16_t high) {
    if (address.is_v6()) address = asio::ip::address_v6(address.to_v6().to_bytes());
    auto targets = std::make_shared<std::vector<udp::endpoint>>();
    // The guard matters because a low port above the high one would turn the negative difference
    // into an enormous size. For 4000 to 4003 it reserves 4.
    if (low <= high) targets->reserve(static_cast<std::size_t>(high - low) + 1);
    // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
    // loop would not end when `high` is 65535.
    for (std::uint32_t port = low; port <= high; ++port) {
        targets->emplace_back(address, static_cast<std::uint16_t>(port));
    }
    return targets;
}

// Pairs a socket with the loop whose executor it was made on. The loop is not owned, and the
// session has to be spawned on it, as the socket's completions arrive there.
struct SessionSocket {
    asio::io_context* loop;
    udp::socket socket;
};

}  // namespace

asio::awaitable<void> run_client(Args args) {
    const std::string target = args.target.value_or("");
    BRINDEL_LOG_FIELDS(log::Level::Info, walker,
                       ({"target", target}, {"base_port", args.base_port}, {"num_sessions", args.num_sessions},
                        {"interval", args.interval}, {"output_mode", to_string(args.output_mode)},
                        {"client_mode", to_string(args.client_mode)}, {"tag", args.tag}),
                       "Starting client target");

    // The port is put after the last colon, which is where split_destination cuts, so an IPv6
    // target works with or without brackets.
    const std::string destination = fmt::format("{}:{}", target, args.base_port);
    Result<ProbeOutcome> probed = co_await probe_target(destination, args.key);
    // Without the bouncer's range there is nothing to do: a walker that only
    // said "Done" would look like a run that succeeded.
    if (!probed) {
        BRINDEL_ERROR(walker, "{}", probed.error());
        end_process(1);
    }
    const ProbeOutcome probe = probed.value();
    BRINDEL_DEBUG(walker, "Resolved IP address {}", probe.address.to_string());
    // build_targets would give an empty list for such a range, and the sessions would then sleep
    // between walks without sending a tracer. Equal ports are fine and mean a range of one.
    if (probe.low > probe.high) {
        BRINDEL_ERROR(walker, "Probe response ports {} to {} leave no port to walk", probe.low, probe.high);
        end_process(1);
    }
    const auto targets = build_targets(probe.address, probe.low, probe.high);

    // Each socket is registered with the loop its session will run on, so the
    // sessions spread over the worker threads.
    const std::size_t count = args.num_sessions;
    // The sockets are all opened before the first session starts, so running out of descriptors or
    // buffers ends the run before any tracer has been sent.
    std::vector<SessionSocket> sockets;
    sockets.reserve(count);
    const udp::endpoint any_address(asio::ip::address_v4::any(), 0);
    for (std::size_t i = 1; i <= count; ++i) {
        asio::io_context& loop = runtime().next_loop();
        Result<udp::socket> made =
            create_udp_socket(loop.get_executor(), any_address, args.recv_buffer, args.send_buffer);
        if (!made) {
            // Closes the sockets opened so far before the process is ended.
            sockets.clear();
            BRINDEL_ERROR(walker, "Walker {} socket creation failed: {}", i, made.error());
            end_process(1);
        }
        sockets.push_back({&loop, std::move(made.value())});
    }

    WalkerAggregator aggregator = start_aggregator<WalkerKind>(args.interval, args.output_mode, args.tag);
    // Room for one report per session, so that in the modes Parallel and Sequential a session's
    // single send does not have to wait for a reader.
    auto channel = make_channel<WalkResult>(count);
    Sender<WalkResult> results_tx = std::move(channel.first);
    Receiver<WalkResult> results_rx = std::move(channel.second);

    std::vector<JoinHandle> sessions;
    sessions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto counters = std::make_shared<WalkerCounters>();
        // Handed over before the session starts, so that the aggregator has the counters from the
        // first tracer on. Session and aggregator share the same object.
        co_await aggregator.send_counters(counters);
        // The socket and the counters' pointer move into the session, while the target list is
        // shared. The sender is not moved: run_client keeps its own, so the end of a session does
        // not close the channel, and the waits rely on deadlines and join handles.
        sessions.push_back(spawn_call_on(*sockets[i].loop, &run_walker, std::move(sockets[i].socket), targets,
                                         std::move(counters), results_tx, args.key, probe.low, probe.high,
                                         args.client_mode));
        // Holds back the next session until this one has reported or the wait has given up, so in
        // these modes the load grows one session at a time.
        if (args.client_mode != ClientMode::Parallel) co_await wait_for_walk(i, count, results_rx, sessions[i]);
    }
    // The sockets now belong to their sessions; give the list's memory back.
    decltype(sockets)().swap(sockets);
    if (args.client_mode == ClientMode::Parallel) {
        co_await wait_for_first_walks(count, results_rx, sessions);
    } else {
        BRINDEL_INFO(walker, "All {} walkers active", count);
    }

    // The channel is not read from here on; a session in the mode Safe that still loses tracers
    // copes with that by dropping its reports.
    for (const JoinHandle& session : sessions) {
        // A session's loop does not return, so a join completes once the session has thrown or
        // been cancelled. While the sessions run, this wait keeps the client going.
        const TaskOutcome outcome = co_await session.join();
        if (outcome.kind == TaskOutcome::Kind::Panicked) {
            BRINDEL_ERROR(walker, "Client task has panicked: {}", outcome.description);
        } else if (outcome.kind == TaskOutcome::Kind::Cancelled) {
            BRINDEL_ERROR(walker, "Client task was cancelled: {}", outcome.description);
        }
    }
}

// Picks the largest unit in which the value is at least 1 and shows two decimals; below 1000 ns
// the number is whole and is printed as it is.
std::string format_duration(std::uint64_t ns) {
    if (ns < 1000) return fmt::format("{}ns", ns);
    const char* unit = "s";
    std::uint64_t divisor = 1'000'000'000;
    if (ns < 1'000'000) {
        unit = "\xc2\xb5s";
        divisor = 1000;
    } else if (ns < 1'000'000'000) {
        unit = "ms";
        divisor = 1'000'000;
    }
    const std::uint64_t whole = ns / divisor;
    const std::uint64_t rest = ns % divisor;
    // Rounds to the nearest hundredth in whole numbers. 1234567 ns is 1 ms with 234567 left, and
    // (23456700 + 500000) / 1000000 is 23, which gives "1.23ms". The product stays far below the
    // 64-bit limit because the rest is under a billion.
    const std::uint64_t hundredths = (rest * 100 + divisor / 2) / divisor;
    // Rounding can reach 100, which two digits cannot show, so it is carried into the whole part:
    // 1999500 ns becomes "2.00ms". The unit is not changed by the carry, so 999999 ns shows as
    // 1000.00 in microseconds.
    if (hundredths > 99) return fmt::format("{}.00{}", whole + 1, unit);
    return fmt::format("{}.{:02}{}", whole, hundredths, unit);
}

}  // namespace brindel
