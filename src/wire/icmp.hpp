#pragma once
// ICMP error reports as the walker sees them: which kind of refusal a type and
// code stand for, in ICMPv4 and ICMPv6, and the detail kept of the last report
// on a port. Reading the reports off a socket is left to the walker.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindel {

// The refusals that the walker tells apart; every other destination-unreachable
// code, and every other type, is Other.
enum class IcmpKind { PortUnreachable, AdminProhibited, HostUnreachable, NetworkUnreachable, Other };

// The kind of an ICMPv4 (ipv6 false) or ICMPv6 (ipv6 true) report with this type and code.
IcmpKind classify_icmp(bool ipv6, std::uint8_t type, std::uint8_t code);

// The kind in lower-case words, as the verdict lines and the summary show it: "port unreachable".
std::string_view to_string(IcmpKind kind);

// One ICMP report: its type and code, its family, and the address of the node
// that sent it (IPv4 in the first 4 bytes, the rest zero).
struct IcmpDetail {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    bool ipv6 = false;
    std::array<std::uint8_t, 16> offender{};

    // The kind of this report.
    IcmpKind kind() const { return classify_icmp(ipv6, type, code); }

    // The sender's address in numeric form: a dotted quad, or IPv6 text as inet_ntop writes it.
    std::string offender_text() const;

    friend bool operator==(const IcmpDetail&, const IcmpDetail&) = default;
};

}  // namespace brindel
