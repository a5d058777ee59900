#include "bouncer_port.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "log.hpp"
#include "socket_utils.hpp"
#include "udp_msg.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::bouncer;

namespace {

// The local address for the start line, or why it cannot be read.
std::string local_address_text(const udp::socket& socket) {
    error_code error;
    const udp::endpoint local = socket.local_endpoint(error);
    return error ? error.message() : endpoint_text(local);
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
                                       PortRules rules, std::uint16_t port) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, bouncer, ({"port", port}), "Starting bouncer id {} on {}", id,
                       local_address_text(socket));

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
            if (from_own_range(info, rules)) {
                BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} ignored a datagram from its own port {}", id,
                              sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)));
                count(counters->loop_dropped);
                continue;
            }
            const std::span<const std::byte> request(buffer.data(), static_cast<std::size_t>(n));
            if (!accept_request(id, request, info, rules.key, *counters)) continue;

            rules.make_reply(buffer);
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

}  // namespace brindel
