/*
 * Checks how an ICMP error's type and code become an IcmpKind, how a kind is worded, and how the
 * address of the offending host is printed. The mapping is tested twice with the same table,
 * through classify_icmp and through IcmpDetail::kind(), so the two must agree. The IP version is
 * part of the input throughout, since it decides both what the numbers mean and how many address
 * bytes count.
 */
#include "wire/icmp.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(icmp, types_and_codes_map_to_kinds) {
    struct Case {
        bool ipv6;
        // Kept as int so that the trace below prints a number; a std::uint8_t would be streamed as
        // a character. The values must fit in a byte, as the calls narrow them.
        int type;
        int code;
        IcmpKind kind;
    };
    // The same code means different things in each version: code 1 is an unreachable host in
    // ICMPv4 but a prohibition in ICMPv6, and code 3 is a port in ICMPv4 but a host in ICMPv6.
    // Mixing up the tables would therefore give a plausible but wrong kind.
    const Case cases[] = {
        // ICMPv4 destination unreachable
        {false, 3, 0, IcmpKind::NetworkUnreachable},
        {false, 3, 1, IcmpKind::HostUnreachable},
        {false, 3, 2, IcmpKind::Other},  // protocol unreachable
        {false, 3, 3, IcmpKind::PortUnreachable},
        {false, 3, 4, IcmpKind::Other},  // fragmentation needed
        {false, 3, 9, IcmpKind::AdminProhibited},
        {false, 3, 10, IcmpKind::AdminProhibited},
        {false, 3, 13, IcmpKind::AdminProhibited},
        {false, 3, 14, IcmpKind::Other},
        {false, 3, 255, IcmpKind::Other},
        // other ICMPv4 types, including the ICMPv6 unreachable number
        {false, 1, 4, IcmpKind::Other},
        {false, 11, 0, IcmpKind::Other},  // time exceeded
        {false, 0, 3, IcmpKind::Other},
        // ICMPv6 destination unreachable
        {true, 1, 0, IcmpKind::NetworkUnreachable},
        {true, 1, 1, IcmpKind::AdminProhibited},
        {true, 1, 2, IcmpKind::Other},  // beyond scope of source address
        {true, 1, 3, IcmpKind::HostUnreachable},
        {true, 1, 4, IcmpKind::PortUnreachable},
        {true, 1, 5, IcmpKind::Other},  // source address failed policy
        {true, 1, 6, IcmpKind::Other},  // reject route
        // other ICMPv6 types, including the ICMPv4 unreachable number
        {true, 3, 3, IcmpKind::Other},
        {true, 2, 0, IcmpKind::Other},  // packet too big
        {true, 129, 0, IcmpKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.ipv6 ? "v6" : "v4") << " type " << c.type << " code " << c.code);
        EXPECT_EQ(classify_icmp(c.ipv6, static_cast<std::uint8_t>(c.type), static_cast<std::uint8_t>(c.code)), c.kind);
        const IcmpDetail detail{static_cast<std::uint8_t>(c.type), static_cast<std::uint8_t>(c.code), c.ipv6, {}};
        EXPECT_EQ(detail.kind(), c.kind);
    }
}

TEST(icmp, kinds_read_as_words) {
    EXPECT_EQ(to_string(IcmpKind::PortUnreachable), "port unreachable");
    EXPECT_EQ(to_string(IcmpKind::AdminProhibited), "administratively prohibited");
    EXPECT_EQ(to_string(IcmpKind::HostUnreachable), "host unreachable");
    EXPECT_EQ(to_string(IcmpKind::NetworkUnreachable), "network unreachable");
    EXPECT_EQ(to_string(IcmpKind::Other), "other");
}

TEST(icmp, offender_is_shown_as_a_numeric_address) {
    struct Case {
        bool ipv6;
        std::array<std::uint8_t, 16> bytes;
        const char* text;
    };
    // IPv6 text is the short form, with the longest run of zeros folded to `::`, and an
    // IPv4-mapped address keeps its dotted tail. Elements left out of an initializer are zero, so
    // `{}` is the address `::`.
    const Case cases[] = {
        {false, {192, 0, 2, 1}, "192.0.2.1"},
        {false, {0, 0, 0, 0}, "0.0.0.0"},
        {false, {255, 255, 255, 255}, "255.255.255.255"},
        // only the first 4 bytes belong to an IPv4 address
        {false, {10, 1, 2, 3, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, "10.1.2.3"},
        {true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {true, {}, "::"},
        {true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}, "fe80::211:22ff:fe33:4455"},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, "::ffff:192.0.2.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Type and code are the same for each case, IPv6 included, because the text depends on the
        // address and its version alone.
        const IcmpDetail detail{3, 3, c.ipv6, c.bytes};
        EXPECT_EQ(detail.offender_text(), c.text);
    }
}

}  // namespace
}  // namespace brindel
