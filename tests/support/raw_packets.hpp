#pragma once
// Hand-made IPv4 packets for tests that play a third party: a UDP datagram
// with a forged source, and an ICMP error about a datagram that was sent.
// Both need a raw socket (root, or CAP_NET_RAW); raw_sockets_allowed() says
// whether this process has one, so that a test can skip without it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brindel::test {

// Whether this process may open raw sockets.
bool raw_sockets_allowed();

// Sends `payload` as a UDP datagram from `from`:`from_port` to `to`:`to_port`
// (dotted IPv4 addresses), whoever owns those ports; false on failure.
bool send_forged_udp(const char* from, std::uint16_t from_port, const char* to, std::uint16_t to_port,
                     std::span<const std::byte> payload);

// Sends, from `offender` to `to`, an ICMP destination unreachable of `code`
// (3: port unreachable) that quotes a UDP datagram from `to`:`to_port` to
// `quoted_to`:`quoted_port` whose payload is `payload`, quoting at most
// `quoted_payload` of its bytes (0: the IP header and 8 bytes of UDP header
// only, the least a router must quote); false on failure.
bool send_forged_unreachable(const char* offender, const char* to, std::uint16_t to_port, const char* quoted_to,
                             std::uint16_t quoted_port, std::span<const std::byte> payload,
                             std::size_t quoted_payload, std::uint8_t code = 3);

}  // namespace brindel::test
