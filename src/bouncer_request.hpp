#pragma once
// What a bouncer port does with one received datagram, on either engine:
// the loop guard (never answer what may be one of our own replies), decoding
// and the key check, and the bytes that turn a request into its reply.
// Receiving and sending are the engines' (bouncer_port.hpp, ring_port.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "counters.hpp"
#include "protocol.hpp"
#include "runtime.hpp"
#include "udp_msg.hpp"

namespace brindel {

// Where the port range starts in a datagram: bytes 24 to 31 hold low, high
// and four reserved bytes.
inline constexpr std::size_t range_offset = 24;
inline constexpr std::size_t range_size = datagram_size - range_offset;

// What every port of one bouncer answers by: its key and its range, with the
// range's bytes encoded once.
struct PortRules {
    PortRules(std::uint64_t key, std::uint16_t base_port, std::uint16_t end_port);
    std::uint64_t key;
    std::uint16_t base_port;
    std::uint16_t end_port;
    std::array<std::byte, range_size> range{};

    // Turns an accepted request into its reply in place: the reply differs
    // from it only in bytes 24 to 31, so its seq, key and payload stay as they
    // arrived and nothing is re-encoded.
    void make_reply(std::span<std::byte, datagram_size> request) const;
};

// Whether a datagram may be one of this bouncer's own replies: it comes from
// a port of the range and from an address of this host. Such a datagram is
// never answered, since two ports answering each other's replies would
// bounce one datagram between them for ever.
bool from_own_range(const ReceivedInfo& info, const PortRules& rules);

// Decodes a received request and checks its key; a refused one is counted
// and logged here.
bool accept_request(TaskId id, std::span<const std::byte> datagram, const ReceivedInfo& info, std::uint64_t key,
                    BouncerCounters& counters);

}  // namespace brindel
