#include "wire/icmp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace brindel {

namespace {

// ICMPv4 destination unreachable (RFC 792, RFC 1812) and ICMPv6 destination
// unreachable (RFC 4443) are the only types that refuse a datagram.
constexpr std::uint8_t icmp4_unreachable = 3;
constexpr std::uint8_t icmp6_unreachable = 1;

IcmpKind classify_v4(std::uint8_t code) {
    switch (code) {
        case 0: return IcmpKind::NetworkUnreachable;
        case 1: return IcmpKind::HostUnreachable;
        case 3: return IcmpKind::PortUnreachable;
        case 9:   // network administratively prohibited
        case 10:  // host administratively prohibited
        case 13:  // communication administratively prohibited (a filter)
            return IcmpKind::AdminProhibited;
        default: return IcmpKind::Other;
    }
}

IcmpKind classify_v6(std::uint8_t code) {
    switch (code) {
        case 0: return IcmpKind::NetworkUnreachable;  // no route to destination
        case 1: return IcmpKind::AdminProhibited;
        case 3: return IcmpKind::HostUnreachable;  // address unreachable
        case 4: return IcmpKind::PortUnreachable;
        default: return IcmpKind::Other;
    }
}

}  // namespace

IcmpKind classify_icmp(bool ipv6, std::uint8_t type, std::uint8_t code) {
    if (ipv6) return type == icmp6_unreachable ? classify_v6(code) : IcmpKind::Other;
    return type == icmp4_unreachable ? classify_v4(code) : IcmpKind::Other;
}

std::string_view to_string(IcmpKind kind) {
    switch (kind) {
        case IcmpKind::PortUnreachable: return "port unreachable";
        case IcmpKind::AdminProhibited: return "administratively prohibited";
        case IcmpKind::HostUnreachable: return "host unreachable";
        case IcmpKind::NetworkUnreachable: return "network unreachable";
        case IcmpKind::Other: break;
    }
    return "other";
}

std::string IcmpDetail::offender_text() const {
    char text[INET6_ADDRSTRLEN] = {};
    // Both buffers are large enough and both families are valid, so inet_ntop cannot fail here.
    ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, offender.data(), text, sizeof text);
    return text;
}

}  // namespace brindel
