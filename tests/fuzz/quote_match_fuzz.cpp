// match_quote on any ICMP quote: whatever the quoted bytes and the quoted
// datagram's destination, it reads no byte past the quote (the address
// sanitizer watches), a quote of 32 bytes or more matches by its content
// alone, and a shorter one only when it went to the tracer's target and
// agrees with the tracer's first bytes.
//
// Input: one byte of quote length (0 to 63), one byte that picks the
// destination's family and how close it comes to the target, then the
// quoted bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <netinet/in.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "check.hpp"
#include "walker/walker_session.hpp"
#include "wire/protocol.hpp"

namespace {

using namespace brindel;
using detail::require;
using boost::asio::ip::udp;

constexpr std::uint64_t seq = 0x0102030405060708;
constexpr std::uint64_t key = 0x1112131415161718;
constexpr std::uint64_t payload = 0x2122232425262728;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t length = std::min<std::size_t>(data[0] % 64, size - 2);
    const std::uint8_t pick = data[1];
    // The quote gets a buffer of its own size, so that any read past it is caught.
    std::vector<std::byte> quoted(length);
    if (length > 0) std::memcpy(quoted.data(), data + 2, length);

    const bool v6 = (pick & 1) != 0;
    const udp::endpoint target = v6 ? udp::endpoint(boost::asio::ip::make_address_v6("2001:db8::7"), 7001)
                                    : udp::endpoint(boost::asio::ip::make_address_v4("192.0.2.7"), 7001);
    const OutstandingTracer tracer{target, seq, key, payload};
    std::array<std::byte, datagram_size> bytes{};
    encode(ProbeDatagram{seq, key, payload, 7000, 7009}, bytes);

    // The destination: the target itself, or one that differs in family, port or address.
    sockaddr_storage to{};
    std::memcpy(&to, target.data(), target.size());
    const int change = (pick >> 1) % 4;
    if (change == 1) to.ss_family = v6 ? AF_INET : AF_INET6;
    if (change == 2) reinterpret_cast<sockaddr_in&>(to).sin_port ^= 1;  // the port sits alike in both families
    if (change == 3) {
        if (v6) {
            reinterpret_cast<sockaddr_in6&>(to).sin6_addr.s6_addr[15] ^= 1;
        } else {
            reinterpret_cast<sockaddr_in&>(to).sin_addr.s_addr ^= 1;
        }
    }
    const bool to_target = change == 0;

    const QuoteMatch match = match_quote(quoted, to, tracer, bytes);
    if (length >= datagram_size) {
        const bool same = std::memcmp(quoted.data(), bytes.data(), 24) == 0;
        require(match == (same ? QuoteMatch::Full : QuoteMatch::None),
                "a whole quote matches exactly when its seq, key and payload are the tracer's");
    } else {
        const bool prefix = length == 0 || std::memcmp(quoted.data(), bytes.data(), length) == 0;
        require(match == (to_target && prefix ? QuoteMatch::Short : QuoteMatch::None),
                "a short quote matches exactly when it went to the target and agrees with the tracer's first bytes");
    }
    return 0;
}
