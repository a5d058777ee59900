#include "bouncer.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "aggregator.hpp"
#include "cli.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "result.hpp"
#include "socket_utils.hpp"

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

// A receive or send that failed because the task was asked to stop ends the
// task as cancelled; it is not a datagram error and is neither counted nor logged.
asio::awaitable<void> end_if_cancelled(const error_code& error) {
    if (error != asio::error::operation_aborted) co_return;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(error);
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
    if (error) return Result<asio::ip::address>::failure(error.message());
    return address;
}

// A bound socket and the loop it was registered with, which is the loop its
// port task will run on.
struct BoundPort {
    std::uint16_t port;
    asio::io_context* loop;
    udp::socket socket;
};

}  // namespace

std::optional<std::uint16_t> detail::end_port(std::uint16_t base_port, std::uint16_t num_sessions) {
    const unsigned sum = unsigned{base_port} + unsigned{num_sessions};
    if (sum > largest_port || sum == 0) return std::nullopt;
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

// Decodes a received request and checks its key; a refused one is counted and
// logged here. Kept out of the coroutine so that its locals stay off the
// task's frame, which every served port keeps for as long as it runs.
bool accept_request(TaskId id, const std::array<std::byte, datagram_size>& buffer, std::size_t n,
                    const udp::endpoint& sender, std::uint64_t key, BouncerCounters& counters) {
    const DecodeResult request = decode(buffer.data(), n);
    if (!request) {
        BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} deserialization failed on packet from {}, error: {}", id,
                      endpoint_text(sender), request.error().to_string());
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

}  // namespace

// The reply differs from its request only in bytes 24 to 31, so it is built
// by copying the range, encoded once at the start, over the received bytes:
// the request's own seq, key and payload stay as they arrived, nothing is
// re-encoded and nothing is allocated per datagram.
asio::awaitable<void> run_bouncer_port(TaskId id, udp::socket socket, std::shared_ptr<BouncerCounters> counters,
                                       std::uint64_t key, std::uint16_t base_port, std::uint16_t end_port,
                                       std::uint16_t port) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, bouncer, ({"port", port}), "Starting bouncer id {} on {}", id,
                       local_address_text(socket));

    const std::array<std::byte, range_size> range = range_bytes(base_port, end_port);
    std::array<std::byte, datagram_size> buffer{};
    udp::endpoint sender;
    for (;;) {
        const auto [recv_failure, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, as_value);
        if (recv_failure) {
            co_await end_if_cancelled(recv_failure);
            BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on recv_from(): {}", id, recv_failure.message());
            count(counters->recv_error);
            continue;
        }
        count(counters->pkts_rcvd);
        if (!accept_request(id, buffer, n, sender, key, *counters)) continue;

        std::memcpy(buffer.data() + range_offset, range.data(), range_size);
        const auto [send_failure, sent] = co_await socket.async_send_to(asio::buffer(buffer), sender, as_value);
        if (send_failure) {
            co_await end_if_cancelled(send_failure);
            BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on send_to(): {}", id, send_failure.message());
            count(counters->send_error);
            continue;
        }
        count(counters->pkts_sent);
    }
}

asio::awaitable<void> run_server(BouncerSettings settings) {
    BRINDEL_LOG_FIELDS(log::Level::Info, bouncer,
                       ({"listen_addr", settings.listen_address}, {"base_port", settings.base_port},
                        {"num_sessions", settings.num_sessions}, {"output_mode", to_string(settings.output_mode)},
                        {"tag", settings.tag}),
                       "Starting server");

    const std::optional<std::uint16_t> end_port = detail::end_port(settings.base_port, settings.num_sessions);
    if (!end_port) {
        BRINDEL_ERROR(bouncer, "Port range overflow: base_port {} + num_sessions {} exceeds u16::MAX ({})",
                      settings.base_port, settings.num_sessions, largest_port);
        end_process(1);
    }

    const Result<asio::ip::address> ip = parse_listen_address(settings.listen_address);
    if (!ip) throw std::runtime_error("invalid listen address: " + ip.error());

    // Every port is bound before any task starts: a bouncer that cannot serve
    // its whole range serves none of it. Each socket is registered with the
    // loop its task will run on, so that the ports are spread over the workers.
    std::vector<BoundPort> bound;
    bound.reserve(settings.num_sessions);
    for (unsigned i = 0; i < settings.num_sessions; ++i) {
        const auto port = static_cast<std::uint16_t>(settings.base_port + i);
        asio::io_context& loop = runtime().next_loop();
        const udp::endpoint address(ip.value(), port);
        Result<udp::socket> socket =
            create_udp_socket(loop.get_executor(), address, settings.recv_buffer, settings.send_buffer);
        if (!socket) {
            BRINDEL_ERROR(bouncer, "Failed to bind {}: {}", endpoint_text(address), socket.error());
            end_process(1);
        }
        bound.push_back(BoundPort{port, &loop, std::move(socket.value())});
    }

    BouncerAggregator aggregator =
        start_aggregator<BouncerKind>(settings.interval, settings.output_mode, settings.tag);

    std::vector<JoinHandle> tasks;
    tasks.reserve(bound.size());
    for (BoundPort& b : bound) {
        auto counters = std::make_shared<BouncerCounters>();
        co_await aggregator.send_counters(counters);
        tasks.push_back(spawn_call_on(*b.loop, &run_bouncer_port, std::move(b.socket), std::move(counters),
                                      settings.key, settings.base_port, *end_port, b.port));
    }
    // The sockets now belong to their tasks; give the list's memory back.
    std::vector<BoundPort>().swap(bound);

    for (const JoinHandle& task : tasks) {
        const TaskOutcome outcome = co_await task.join();
        switch (outcome.kind) {
            case TaskOutcome::Kind::Finished:
                BRINDEL_INFO(bouncer, "Bouncer task closed");
                break;
            case TaskOutcome::Kind::Panicked:
                BRINDEL_ERROR(bouncer, "Bouncer task panicked: {}", outcome.description);
                break;
            case TaskOutcome::Kind::Cancelled:
                BRINDEL_ERROR(bouncer, "Bouncer task was cancelled: {}", outcome.description);
                break;
        }
    }
}

}  // namespace brindel
