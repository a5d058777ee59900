#include "walker/walker_probe.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "wire/extension.hpp"
#include "wire/protocol.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

// The outcome of one receive on the probe socket, kept where the waiting code
// can see it even when the tick won the race against it.
struct ProbeReceive {
    bool done = false;
    error_code error;
    std::size_t size = 0;
};

asio::awaitable<void> receive_into(udp::socket& socket, std::span<std::byte> buffer, ProbeReceive& out) {
    auto [error, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()), as_value);
    // A cancelled receive leaves `out` untouched, so `done` stays false and the caller doesn't
    // take the cancellation for a socket error.
    if (error == asio::error::operation_aborted) co_return;
    out = {true, error, n};
}

// Splits "host:port" at its last colon; brackets around an IPv6 host are dropped.
std::pair<std::string, std::string> split_destination(const std::string& destination) {
    // The last colon is the one before the port even with an IPv6 host: "[::1]:4000" gives "::1"
    // and "4000". An IPv6 host without a port would be split inside the address, so it needs the
    // port.
    const auto colon = destination.rfind(':');
    if (colon == std::string::npos) return {destination, ""};
    std::string host = destination.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, destination.substr(colon + 1)};
}

// Resolves the destination and connects a socket of each address's family
// to the first address that takes it; the error of the last attempt
// otherwise. `bind_failed` tells a socket that could not be bound from one
// that could not connect.
asio::awaitable<Result<void>> connect_to(udp::socket& socket, const std::string& destination, bool& bind_failed) {
    const auto [host, port] = split_destination(destination);
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] = co_await resolver.async_resolve(host, port, udp::resolver::flags(), as_value);
    // `bind_failed` is still false here, so the caller reports a name that doesn't resolve as a
    // connect error.
    if (error) co_return Result<void>::failure(error.message(), error);
    if (results.empty()) co_return Result<void>::failure("could not resolve to any address");
    for (const auto& entry : results) {
        const udp protocol = entry.endpoint().protocol();
        // An earlier address may have left the socket open, perhaps in the other family, and
        // open() fails on an open socket. Whatever close() puts in `error` is overwritten by
        // open().
        if (socket.is_open()) socket.close(error);
        socket.open(protocol, error);
        if (!error) {
            // Binding to the wildcard address and port 0 lets the system pick both, and doing it
            // apart from connect() is what lets a bind failure be told from a connect failure.
            const auto any = protocol == udp::v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                                   : udp::endpoint(asio::ip::address_v4::any(), 0);
            socket.bind(any, error);
        }
        if (error) {
            bind_failed = true;
            continue;
        }
        // Cleared for each address that binds, so that the flag describes the last attempt, the
        // same one whose error is returned.
        bind_failed = false;
        do {
            // A signal can interrupt the call, which says nothing about the address, so it is
            // tried again before moving on to the next one.
            socket.connect(entry.endpoint(), error);
        } while (error == asio::error::interrupted);
        if (!error) co_return Result<void>();
    }
    // The list was not empty, so `error` holds what the last address failed with.
    co_return Result<void>::failure(error.message(), error);
}

}  // namespace

asio::awaitable<Result<ProbeOutcome>> probe_target(std::string destination, std::uint64_t key,
                                                   std::chrono::steady_clock::duration period, ProbeOffer offer) {
    BRINDEL_INFO(walker, "Probing target {}", destination);
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    error_code error;
    bool bind_failed = false;
    if (const Result<void> connected = co_await connect_to(socket, destination, bind_failed); !connected) {
        const char* step = bind_failed ? "Probe bind() error: " : "Probe connect() error: ";
        co_return Result<ProbeOutcome>::failure(step + connected.error(), connected.code());
    }
    const udp::endpoint peer = socket.remote_endpoint(error);
    if (error) co_return Result<ProbeOutcome>::failure("Probe connect() error: " + error.message(), error);

    // Every retransmission carries the same bytes, so a reply to any of them will do.
    const std::uint64_t payload = random_u64();
    std::array<std::byte, extended_size> probe{};
    encode(ProbeDatagram{0, key, payload, 0, 0}, std::span(probe).first<datagram_size>());
    const ExtensionRequest offered{.version = extension_version, .asks = offer.asks, .run_id = offer.run_id};
    if (offer.extension) write_request_extension(offered, probe);
    const std::size_t probe_size = offer.extension ? extended_size : datagram_size;
    std::array<std::byte, largest_datagram> reply{};

    Ticker ticker(executor, period);
    int unanswered = 0;
    for (;;) {
        ProbeReceive received;
        const std::size_t winner = co_await first_of(ticker.ready(), receive_into(socket, reply, received));
        if (winner == 0) {
            ticker.take();
            // The tick after the fifth probe: that one had its period to be answered too.
            if (unanswered == probes_before_warning) {
                BRINDEL_WARN(walker,
                             "No valid answer to {} probes sent to {}: check that the bouncer is running, that both "
                             "sides use the same key and the same base port, and that no firewall blocks UDP to "
                             "that port (a bouncer never answers a wrong key, so a wrong key looks exactly like no "
                             "bouncer)",
                             probes_before_warning, destination);
            }
            auto [send_error, sent] = co_await socket.async_send(asio::buffer(probe.data(), probe_size), as_value);
            if (send_error) {
                BRINDEL_ERROR_LIMITED(walker, "Probe error: {}", send_error.message());
                co_await sleep_for(period);
            } else {
                BRINDEL_INFO(walker, "Probe sent to {} {} bytes", destination, sent);
            }
            ++unanswered;
        }
        if (!received.done) continue;
        if (received.error) {
            BRINDEL_ERROR_LIMITED(walker, "Probe receive error: {}", received.error.message());
            continue;
        }
        const DecodeResult decoded = decode(reply.data(), received.size);
        if (!decoded) {
            BRINDEL_ERROR_LIMITED(walker, "Decode failed: {}", decoded.error().to_string());
            continue;
        }
        const ProbeDatagram& answer = decoded.value();
        if (answer.key != key) {
            BRINDEL_ERROR_LIMITED(walker, "Invalid key in probe resonse");
            continue;
        }
        if (answer.payload != payload) {
            BRINDEL_ERROR_LIMITED(walker, "Invalid payload in probe response");
            continue;
        }
        BRINDEL_INFO(walker, "Probe response ports {} to {}", answer.low, answer.high);
        ProbeOutcome outcome;
        outcome.address = peer.address();
        outcome.low = answer.low;
        outcome.high = answer.high;
        outcome.local = socket.local_endpoint(error);
        if (!offer.extension) {
            outcome.extension_off = "not offered (--plain-wire)";
        } else {
            const ReplyRead read =
                read_reply_extension(std::span<const std::byte>(reply.data(), received.size), offered);
            if (const auto* extended = std::get_if<ExtensionReply>(&read)) {
                outcome.extension = extended->version;
                outcome.answered = extended->asks;
                outcome.totals = extended->totals;
            } else {
                outcome.extension_off = std::string(to_string(std::get<ReplyFault>(read)));
            }
        }
        if (outcome.extension) {
            BRINDEL_INFO(walker, "Wire extension on (version {})", *outcome.extension);
        } else {
            BRINDEL_INFO(walker, "Wire extension off: {}", outcome.extension_off);
        }
        co_return outcome;
    }
}

}  // namespace brindel
