#include "raw_packets.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindel::test {

namespace {

std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v & 0xff);
}

// Writes an IPv4 header of 20 bytes for `protocol` and a packet of `total` bytes at `out`.
void ip_header(std::uint8_t* out, std::uint8_t protocol, std::size_t total, const in_addr& from, const in_addr& to) {
    std::uint8_t h[20] = {};
    h[0] = 0x45;
    put16(h + 2, static_cast<std::uint16_t>(total));
    h[8] = 64;
    h[9] = protocol;
    std::memcpy(h + 12, &from, 4);
    std::memcpy(h + 16, &to, 4);
    put16(h + 10, checksum(h, 20));
    std::memcpy(out, h, sizeof h);
}

// UDP with checksum 0, which IPv4 allows and the kernel accepts.
std::vector<std::uint8_t> udp_packet(const in_addr& from, std::uint16_t from_port, const in_addr& to,
                                     std::uint16_t to_port, std::span<const std::byte> payload) {
    std::vector<std::uint8_t> p(28 + payload.size());
    ip_header(p.data(), IPPROTO_UDP, p.size(), from, to);
    put16(p.data() + 20, from_port);
    put16(p.data() + 22, to_port);
    put16(p.data() + 24, static_cast<std::uint16_t>(8 + payload.size()));
    std::memcpy(p.data() + 28, payload.data(), payload.size());
    return p;
}

bool send_raw(const std::vector<std::uint8_t>& packet, const in_addr& to) {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) return false;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr = to;
    const long sent =
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    ::close(fd);
    return sent == static_cast<long>(packet.size());
}

bool parse(const char* text, in_addr& out) { return ::inet_pton(AF_INET, text, &out) == 1; }

}  // namespace

bool raw_sockets_allowed() {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool send_forged_udp(const char* from, std::uint16_t from_port, const char* to, std::uint16_t to_port,
                     std::span<const std::byte> payload) {
    in_addr a{}, b{};
    if (!parse(from, a) || !parse(to, b)) return false;
    return send_raw(udp_packet(a, from_port, b, to_port, payload), b);
}

bool send_forged_unreachable(const char* offender, const char* to, std::uint16_t to_port, const char* quoted_to,
                             std::uint16_t quoted_port, std::span<const std::byte> payload,
                             std::size_t quoted_payload, std::uint8_t code) {
    in_addr o{}, t{}, q{};
    if (!parse(offender, o) || !parse(to, t) || !parse(quoted_to, q)) return false;
    const std::vector<std::uint8_t> quoted = udp_packet(t, to_port, q, quoted_port, payload);
    const std::size_t kept = 28 + std::min(quoted_payload, payload.size());
    std::vector<std::uint8_t> p(20 + 8 + kept);
    ip_header(p.data(), IPPROTO_ICMP, p.size(), o, t);
    p[20] = 3;  // destination unreachable
    p[21] = code;
    std::memcpy(p.data() + 28, quoted.data(), kept);
    put16(p.data() + 22, checksum(p.data() + 20, p.size() - 20));
    return send_raw(p, t);
}

}  // namespace brindel::test
