/*
 * Sends tracers again to ports that stayed silent and feeds what comes back to a ConfirmSilent
 * machine, which decides whom to ask next and when to stop. Each round of run_confirmation takes a
 * step from the machine, sends its tracers one after another, then collects replies and ICMP
 * errors until the step's time is up. Both kinds of answer are matched against the seq of the
 * port's last tracer before they count for that port. The state of a run sits in one Confirming,
 * passed by reference through the helpers.
 */
#include "walker/confirm_run.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <algorithm>
#include <optional>
#include <span>

#include <netinet/in.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "walker/bouncer_questions.hpp"
#include "walker/fresh_sockets.hpp"
#include "walker/walker_session.hpp"
#include "wire/protocol.hpp"
#include "wire/socket_utils.hpp"
#include "wire/udp_msg.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using log::target::walker;

namespace {

// How often a long confirmation says how far it has come.
constexpr auto progress_every = std::chrono::seconds(5);

// Socket, target and machine are held by reference and belong to run_confirmation's frame or its
// caller, so this must not outlive that coroutine.
struct Confirming {
    udp::socket& socket;
    const ConfirmTarget& target;
    ConfirmSilent& machine;
    // Drawn at random for each run, so that replies to another run with the same key are told
    // apart.
    std::uint64_t payload;
    // The seq of each port's last tracer, in the order of machine.ports().
    std::vector<std::uint64_t> seq_of;
    // Raised before use: the first tracer carries seq 1, and a 0 in seq_of means that the port has
    // not been asked yet.
    std::uint64_t next_seq = 0;
};

// A binary search, so machine.ports() must be in ascending order. With ports 1000, 1005 and 1010,
// 1005 gives 1, while 1007 lands on 1010, differs from it and gives -1.
std::ptrdiff_t index_of(const Confirming& c, std::uint16_t port) {
    const auto ports = c.machine.ports();
    const auto it = std::lower_bound(ports.begin(), ports.end(), port);
    return it != ports.end() && *it == port ? it - ports.begin() : -1;
}

// The port a queued error's datagram was sent to, when it was one of ours
// to the target: a quote long enough to hold the tracer must be its last one.
std::optional<std::uint16_t> refused_port(const Confirming& c, const QueuedError& e,
                                          std::span<const std::byte> quoted) {
    udp::endpoint to;
    std::memcpy(to.data(), &e.destination, std::min<std::size_t>(sizeof(e.destination), sizeof(sockaddr_in6)));
    if (e.destination.ss_family != AF_INET && e.destination.ss_family != AF_INET6) return std::nullopt;
    if (to.address() != c.target.address) return std::nullopt;
    const std::ptrdiff_t i = index_of(c, to.port());
    if (i < 0) return std::nullopt;
    // ICMP errors may quote only the start of a datagram. A quote too short to hold a tracer is
    // therefore accepted on address and port alone, while a longer one must also match key,
    // payload and seq.
    if (quoted.size() >= datagram_size) {
        const DecodeResult d = decode(quoted.data(), quoted.size());
        if (!d || d.value().key != c.target.key || d.value().payload != c.payload ||
            d.value().seq != c.seq_of[static_cast<std::size_t>(i)])
            return std::nullopt;
    }
    return to.port();
}

void drain_errors(Confirming& c) {
    std::array<std::byte, 64> payload{};
    QueuedError e;
    while (take_queued_error(c.socket.native_handle(), payload, e)) {
        // The size is capped at the buffer's: a payload_size of 100 still gives a span of 64
        // bytes.
        const std::span<const std::byte> quoted(payload.data(), std::min(e.payload_size, payload.size()));
        // An error that matches no port of the list is passed on below as port 0.
        const std::optional<std::uint16_t> port = refused_port(c, e, quoted);
        const IcmpDetail detail = icmp_detail_of(e);
        // Any error spends the host's token; the machine hears of each.
        c.machine.on_icmp(port.value_or(0), detail, Clock::now());
    }
}

// Datagrams that fail a check are dropped without a word. If a port was sent seq 3 and later seq
// 9, a late reply to 3 no longer counts.
void take(Confirming& c, std::span<const std::byte> bytes, const udp::endpoint& from) {
    const DecodeResult d = decode(bytes.data(), bytes.size());
    if (!d || d.value().key != c.target.key || d.value().payload != c.payload) return;
    if (from.address() != c.target.address) return;
    const std::ptrdiff_t i = index_of(c, from.port());
    if (i < 0 || d.value().seq != c.seq_of[static_cast<std::size_t>(i)]) return;
    c.machine.on_reply(from.port());
}

// A send fails when an ICMP error for an earlier tracer is pending on the
// socket; that error is taken from the queue and the tracer goes again, once.
asio::awaitable<void> send_tracer(Confirming& c, std::uint16_t port) {
    const std::ptrdiff_t i = index_of(c, port);
    if (i < 0) co_return;
    const std::uint64_t seq = ++c.next_seq;
    // Stored before the send, so from here on a reply or a full quote for the port's earlier
    // tracer no longer matches, even while this one is still being sent.
    c.seq_of[static_cast<std::size_t>(i)] = seq;
    std::array<std::byte, datagram_size> bytes{};
    encode(ProbeDatagram{seq, c.target.key, c.payload, c.target.low, c.target.high}, bytes);
    const udp::endpoint to(c.target.address, port);
    // Both attempts send the same bytes with the same seq. Errors are drained after the second
    // failure too, but the tracer is then left unsent.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [error, sent] = co_await c.socket.async_send_to(asio::buffer(bytes), to, as_value);
        if (!error) co_return;
        if (!tells_of_icmp(error)) {
            BRINDEL_DEBUG_LIMITED(walker, "Confirmation tracer to port {} not sent: {}", port, error.message());
            co_return;
        }
        drain_errors(c);
    }
}

asio::awaitable<void> collect(Confirming& c, Clock::time_point until) {
    std::array<std::byte, largest_datagram> buffer{};
    while (Clock::now() < until) {
        // Made anew for each receive, so that `done` stays false when the deadline wins the race
        // and no earlier datagram is taken twice.
        Received received;
        co_await first_of(receive_into(c.socket, buffer, received), sleep_until(until));
        if (!received.done) continue;
        if (received.error) {
            // Other receive errors are passed over, and the wait goes on until the deadline.
            if (tells_of_icmp(received.error)) drain_errors(c);
            continue;
        }
        take(c, std::span<const std::byte>(buffer.data(), received.size), received.from);
    }
    // Picks up errors still queued when the time ran out, so that the machine hears of them before
    // it plans its next step. It also runs when `until` had already passed on entry.
    drain_errors(c);
}

}  // namespace

asio::awaitable<Result<ConfirmSilent>> run_confirmation(const ConfirmTarget& target, std::vector<std::uint16_t> ports,
                                                        const ConfirmSettings& settings) {
    const Clock::time_point start = Clock::now();
    ConfirmSilent machine(std::move(ports), settings, start);
    // A list made in a coroutine from braces trips GCC 12, so it is made with a count.
    FreshSockets sockets(co_await asio::this_coro::executor, target.probe_local.address(),
                         std::vector<std::uint16_t>(1, target.probe_local.port()));
    Result<udp::socket*> made = sockets.open("Confirmation");
    if (!made) co_return made.failed();
    udp::socket& socket = *made.value();
    // ICMP errors are how the machine hears of rejections, so the run fails here, before a tracer
    // is sent, if they cannot be read.
    if (!enable_error_queue(socket.native_handle(), target.address.is_v6() ? AF_INET6 : AF_INET)) {
        co_return Result<ConfirmSilent>::failure(
            fmt::format("Confirmation socket error: cannot read ICMP errors: {}", std::strerror(errno)));
    }
    // seq_of gets one slot for each port, so the positions that index_of returns are valid in it
    // as long as the machine's list keeps its size and order.
    Confirming c{socket, target, machine, random_u64(), std::vector<std::uint64_t>(machine.ports().size(), 0)};
    const std::size_t total = machine.ports().size();
    BRINDEL_INFO(walker, "Confirming {} silent port(s) for at most {} s", total,
                 std::chrono::duration_cast<std::chrono::seconds>(settings.limit).count());
    Clock::time_point progress_at = start + progress_every;
    for (;;) {
        const ConfirmSilent::Step step = machine.next(Clock::now());
        if (step.done) break;
        // Nothing receives while the tracers go out; early replies wait in the socket's buffer
        // until collect reads them.
        for (const std::uint16_t port : step.send) co_await send_tracer(c, port);
        co_await collect(c, step.until);
        if (Clock::now() >= progress_at) {
            // Moves on from the last due time and not from now. If a collect lasts until second
            // 12, the line due at 5 is written then, the next is due at 10, and so it follows
            // after the next round.
            progress_at += progress_every;
            BRINDEL_INFO(walker, "Confirmation: {} of {} silent ports settled, {} of them rejected; {:.0f} s of at most {} s",
                         machine.finished(), total, machine.rejected(),
                         std::chrono::duration<double>(Clock::now() - start).count(),
                         std::chrono::duration_cast<std::chrono::seconds>(settings.limit).count());
        }
    }
    BRINDEL_INFO(walker, "Confirmation over in {:.1f} s: {} of {} silent ports settled, {} rejected{}",
                 std::chrono::duration<double>(Clock::now() - start).count(), machine.finished(), total,
                 machine.rejected(), machine.cut_short() ? "; the time ran out" : "");
    // The machine itself is the result, also when the time limit cut the run short; cut_short()
    // tells the caller so.
    co_return machine;
}

}  // namespace brindel
