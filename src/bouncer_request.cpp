/*
 * Decides whether a received datagram gets an answer and turns it into that answer.
 * run_bouncer_port calls from_own_range first, then accept_request, and lets make_reply overwrite
 * the buffer only when both let the datagram through. The range bytes are ready from the PortRules
 * constructor, so a reply costs one short copy.
 */
#include "bouncer_request.hpp"

#include <cstring>

#include <netinet/in.h>

#include "local_addresses.hpp"
#include "log.hpp"
#include "socket_utils.hpp"

namespace brindel {

using log::target::bouncer;

PortRules::PortRules(std::uint64_t k, std::uint16_t base, std::uint16_t end) : key(k), base_port(base), end_port(end) {
    std::array<std::byte, datagram_size> whole{};
    // Encoding a whole datagram leaves the byte layout to encode alone; only the bytes from
    // range_offset on are kept.
    encode(ProbeDatagram{.low = base, .high = end}, whole);
    std::memcpy(range.data(), whole.data() + range_offset, range_size);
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
    // Both ends belong to the range: with 4000 to 4010, source port 4010 goes on to the address
    // check, while 4011 returns here without one.
    if (port < rules.base_port || port > rules.end_port) return false;
    return is_local_address(reinterpret_cast<const sockaddr*>(&info.source), info);
}

bool accept_request(TaskId id, std::span<const std::byte> datagram, const ReceivedInfo& info, std::uint64_t key,
                    BouncerCounters& counters) {
    // The key can be read only from a decoded request, so decoding comes first and a refusal adds
    // to just one of the two counters.
    const DecodeResult request = decode(datagram.data(), datagram.size());
    if (!request) {
        BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} deserialization failed on packet from {}, error: {}", id,
                              sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)),
                              request.error().to_string());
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

}  // namespace brindel
