#include "walker/filtering_check.hpp"

#include <array>
#include <cstddef>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "walker/bouncer_questions.hpp"
#include "runtime/runtime.hpp"
#include "walker/fresh_sockets.hpp"
#include "wire/extension.hpp"
#include "wire/protocol.hpp"
#include "wire/socket_utils.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

constexpr std::uint64_t control_seq = 1;
constexpr std::uint64_t other_port_seq = 2;

// The check's state: what it asks and what it has seen.
struct Asking {
    udp::socket& socket;
    const asio::ip::address& bouncer;
    std::uint64_t key;
    std::uint64_t payload;
    ExtensionRequest other;
    FilteringCheck& check;
};

// Takes one datagram: the reply to the control or to the other-port ask, or nothing.
//
// The reply from the other port is known by what it carries (the key, the
// check's payload and the bouncer's word that it moved), not by where it
// comes from: behind a destination translation it belongs to no flow, so
// nothing translates it back, and it arrives from the bouncer's own address
// and port rather than the target's. Arriving as the flow's own endpoint,
// it went through the flow after all and shows nothing.
void take(Asking& a, std::span<const std::byte> bytes, const udp::endpoint& from) {
    const DecodeResult decoded = decode(bytes.data(), bytes.size());
    if (!decoded || decoded.value().key != a.key || decoded.value().payload != a.payload) return;
    const udp::endpoint flow(a.bouncer, a.check.sent_to);
    const std::uint64_t seq = decoded.value().seq;
    if (seq == control_seq && from == flow) {
        ++a.check.replies;
        a.check.same_port_reply = true;
    } else if (seq == other_port_seq) {
        const ReplyRead read = read_reply_extension(bytes, a.other);
        const auto* reply = std::get_if<ExtensionReply>(&read);
        const bool moved = reply != nullptr && (reply->asks & ask_other_port) != 0;
        if (moved && from != flow) {
            ++a.check.replies;
            a.check.other_port_reply = true;
        } else if (from == flow) {
            ++a.check.replies;
            a.check.declined = true;
        }
    }
}

// Waits until `deadline` for datagrams, taking each, until `done` holds.
template <class Done>
asio::awaitable<void> collect(Asking& a, Clock::time_point deadline, Done done) {
    std::array<std::byte, largest_datagram> buffer{};
    while (!done() && Clock::now() < deadline) {
        Received received;
        co_await first_of(receive_into(a.socket, buffer, received), sleep_until(deadline));
        if (!received.done || received.error) continue;
        take(a, std::span<const std::byte>(buffer.data(), received.size), received.from);
    }
}

// Sends `bytes` to the probed port up to filtering_tries times, `wait`
// apart, until `done` holds.
template <class Done>
asio::awaitable<void> ask(Asking& a, std::span<const std::byte> bytes, Clock::duration wait, Done done) {
    const udp::endpoint to(a.bouncer, a.check.sent_to);
    for (int i = 0; i < filtering_tries && !done(); ++i) {
        auto [error, sent] = co_await a.socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), to, as_value);
        if (error) {
            BRINDEL_DEBUG_LIMITED(walker, "Filtering check request not sent: {}", error.message());
        } else {
            ++a.check.requests;
        }
        co_await collect(a, Clock::now() + wait, done);
    }
}

// The plain control request, and the extended one that asks for the reply from the other port.
std::array<std::byte, datagram_size> control_request(const Asking& a) {
    std::array<std::byte, datagram_size> bytes{};
    encode(ProbeDatagram{control_seq, a.key, a.payload, 0, 0}, bytes);
    return bytes;
}

std::array<std::byte, extended_size> other_port_request(const Asking& a) {
    std::array<std::byte, extended_size> bytes{};
    encode(ProbeDatagram{other_port_seq, a.key, a.payload, 0, 0}, std::span(bytes).first<datagram_size>());
    write_request_extension(a.other, bytes);
    return bytes;
}

}  // namespace

FilteringCheck filtering_ports(const WalkPorts& walk, std::uint16_t port) {
    FilteringCheck check;
    check.sent_to = port;
    const PortRange walked = walk.target();
    // A probed port outside the walk is one no known translation leads from (the controller warns of it).
    check.reached = port >= walked.low && port <= walked.high ? walk.bouncer_port(port) : port;
    check.reply_port = other_port_of(check.reached, walk.bouncer.low, walk.bouncer.high);
    return check;
}

// The control comes first, as in RFC 5780's filtering test: the flow is
// then one the firewall has seen answered, and a reply from the other port
// that it drops is dropped by its filtering, not for want of a flow.
asio::awaitable<Result<FilteringCheck>> check_filtering(const udp::endpoint& probe_local,
                                                        const asio::ip::address& target, const WalkPorts& walk,
                                                        std::uint16_t port, std::uint64_t key, Clock::duration wait) {
    FilteringCheck check = filtering_ports(walk, port);
    // A list made in a coroutine from braces trips GCC 12, so it is made with a count.
    FreshSockets sockets(co_await asio::this_coro::executor, probe_local.address(),
                         std::vector<std::uint16_t>(1, probe_local.port()));
    Result<udp::socket*> made = sockets.open("Filtering check");
    if (!made) co_return made.failed();
    Asking a{*made.value(), target, key, random_u64(),
             ExtensionRequest{.version = extension_version, .asks = ask_other_port, .reply_port = check.reply_port},
             check};

    const auto control = control_request(a);
    co_await ask(a, control, wait, [&check] { return check.same_port_reply; });
    if (check.same_port_reply && check.reply_port != 0) {
        const auto other = other_port_request(a);
        co_await ask(a, other, wait, [&check] { return check.other_port_reply || check.declined; });
    }
    BRINDEL_DEBUG(walker,
                  "Filtering check: {} requests, {} replies; from port {} (the bouncer's {}): {}, from the bouncer's "
                  "port {}: {}",
                  check.requests, check.replies, check.sent_to, check.reached, check.same_port_reply,
                  check.reply_port, check.other_port_reply);
    co_return check;
}

}  // namespace brindel
