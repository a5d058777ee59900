#include "bouncer/bouncer_answer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <unistd.h>

#include "bouncer/extension_answer.hpp"
#include "wire/local_addresses.hpp"
#include "log/log.hpp"
#include "wire/socket_utils.hpp"

namespace brindel {

using log::target::bouncer;

namespace {

// A request's payload (bytes 16 to 23, big-endian): a walker's run id, for the tally.
std::uint64_t payload_of(std::span<const std::byte> datagram) {
    std::uint64_t v = 0;
    for (std::size_t i = 16; i < 24; ++i) v = (v << 8) | std::to_integer<std::uint64_t>(datagram[i]);
    return v;
}

}  // namespace

PortRules::PortRules(std::uint64_t k, std::uint16_t base, std::uint16_t end, Wire wire, HoldLimits limits,
                     std::size_t m)
    : key(k), base_port(base), end_port(end), members(m == 0 ? 1 : m) {
    std::array<std::byte, datagram_size> whole{};
    encode(ProbeDatagram{.low = base, .high = end}, whole);
    whole[flags_offset] = reply_flag;
    std::memcpy(range.data(), whole.data() + range_offset, range_size);
    if (wire == Wire::Extended) {
        tally = std::make_shared<WalkerTally>(std::size_t{end} - base + 1, members);
        routes = std::make_shared<ReplyRoutes>(base, std::size_t{end} - base + 1, limits, members);
        totals = std::make_shared<BouncerTotals>();
    }
}

void PortRules::make_reply(std::span<std::byte, datagram_size> request) const {
    std::memcpy(request.data() + range_offset, range.data(), range_size);
}

bool from_own_range(const ReceivedInfo& info, const PortRules& rules) {
    std::uint16_t port = 0;
    if (info.source.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in&>(info.source).sin_port);
    } else if (info.source.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(info.source).sin6_port);
    }
    if (port < rules.base_port || port > rules.end_port) return false;
    return is_local_address(reinterpret_cast<const sockaddr*>(&info.source), info);
}

bool accept_request(TaskId id, std::span<const std::byte> datagram, const ReceivedInfo& info, std::uint64_t key,
                    BouncerCounters& counters) {
    const DecodeResult request = decode(datagram.data(), datagram.size());
    if (!request) {
        BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} deserialization failed on packet from {}, error: {}", id,
                              sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)),
                              request.error().to_string());
        count(counters.decode_error);
        return false;
    }
    if (has_reply_flag(datagram)) {
        // Another bouncer's reply (or one of ours): answering it could start a
        // loop between two bouncers that share the key.
        BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} ignored a reply from {}", id,
                              sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)));
        count(counters.loop_dropped);
        return false;
    }
    if (request.value().key != key) {
        BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} invalid key {}", id, request.value().key);
        // A walker with another key gets no answer and cannot tell why; the
        // bouncer's side says so, without either key.
        BRINDEL_WARN_LIMITED(bouncer, "Bouncer id {} refused requests with a wrong key from {}: walker and bouncer "
                                      "must use the same key (-k)",
                             id, sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)));
        count(counters.invalid_key);
        return false;
    }
    return true;
}

void start_port_socket(TaskId id, int fd, int family, std::uint16_t port, const PortRules& rules,
                       std::uint16_t member) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, bouncer, ({"port", port}), "Starting bouncer id {} on {}", id,
                       local_address(fd));
    if (!enable_drop_count(fd) || !enable_local_address(fd, family)) {
        BRINDEL_WARN(bouncer, "Bouncer id {} cannot learn the local address of requests: {}", id,
                     std::strerror(errno));
    }
    if (rules.routes) rules.routes->socket_opened(port, fd, member);
}

// A datagram that arrives while the port is closing is answered all the
// same: it has been taken from the socket, and every request counted as
// received ends as a reply or a refusal. The reply differs from its request
// only in bytes 24 to 31, so it is built by copying the range, encoded once
// at the start, over the received bytes: the request's own seq, key and
// payload stay as they arrived and nothing is re-encoded.
// Only a request of at least 64 bytes gets the 64 bytes of an extended reply;
// any other, with or without the extension flag, gets the plain reply that
// bouncers of every version give, so that no reply is longer than its request.
ReplyPlan answer(TaskId id, std::uint16_t port, std::span<std::byte, largest_datagram> datagram, std::size_t size,
                 const ReceivedInfo& info, const PortRules& rules, RepeatGuard& repeats, BouncerCounters& counters,
                 std::uint16_t member) {
    count(counters.pkts_rcvd);
    if (info.have_drops) counters.local_drops.store(info.drops, std::memory_order_relaxed);
    if (from_own_range(info, rules)) {
        BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} ignored a datagram from its own port {}", id,
                              sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)));
        count(counters.loop_dropped);
        return {};
    }
    // As a receive into a buffer of 32 bytes would, a longer datagram is judged by its first 32.
    const std::span<const std::byte> request(datagram.data(), std::min(size, datagram_size));
    if (!accept_request(id, request, info, rules.key, counters)) return {};
    if (repeats.repeated(request, info, port)) {
        // A bouncer that answers without the reply mark, or ignores it (those
        // of earlier versions), sends our reply back as a request.
        BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} ignored a repeat of the request it answered from {}", id,
                              sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)));
        count(counters.loop_dropped);
        return {};
    }
    if (rules.tally && size >= extended_size && (datagram[flags_offset] & extension_flag) != std::byte{0})
        [[unlikely]] {
        if (const auto asked = read_request_extension(std::span<const std::byte>(datagram.data(), extended_size))) {
            ReplyPlan extended{answer_extended(id, port, *asked, datagram.first<extended_size>(), info, rules), {}};
            extended.route =
                route_reply(id, port, *asked, datagram.first<extended_size>(), *rules.routes, counters, member);
            return extended;
        }
    }
    rules.make_reply(datagram.first<datagram_size>());
    if (rules.tally) {
        rules.tally->count(port - rules.base_port, info.source, payload_of(datagram),
                           info.have_drops ? info.drops : 0, member);
    }
    return {datagram_size, {}};
}

void reply_sent(TaskId id, int error, BouncerCounters& counters) {
    if (error != 0) {
        BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on send_to(): {}", id, std::strerror(error));
        count(counters.send_error);
        return;
    }
    count(counters.pkts_sent);
}

void held_reply_sent(TaskId id, int error, const PortRules& rules, BouncerCounters& counters) {
    reply_sent(id, error, counters);
    if (rules.routes) rules.routes->hold_done();
}

void held_reply_dropped(const PortRules& rules, BouncerCounters& counters) {
    count(counters.held_dropped);
    if (rules.routes) rules.routes->hold_done();
}

void held_reply_refused(BouncerCounters& counters) { count(counters.held_refused); }

void close_port_socket(int fd, std::uint16_t port, const PortRules& rules, std::uint16_t member) {
    if (rules.routes) {
        rules.routes->socket_closing(port, fd, member);
    } else {
        ::close(fd);
    }
}

void port_closing(int fd, BouncerCounters& counters) {
    std::uint32_t drops = 0;
    if (!read_socket_drops(fd, drops)) return;
    if (drops > counters.local_drops.load(std::memory_order_relaxed)) {
        counters.local_drops.store(drops, std::memory_order_relaxed);
    }
}

void receive_failed(TaskId id, int error, BouncerCounters& counters) {
    BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on recv_from(): {}", id, std::strerror(error));
    count(counters.recv_error);
}

}  // namespace brindel
