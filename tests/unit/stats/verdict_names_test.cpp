/*
 * Checks that verdicts, ICMP kinds and whole --expect values are read from text and that verdicts
 * and values print back. The two name lookups give an empty optional for a word they do not know.
 * parse_verdict_expectation returns either the parsed parts or an error text, and to_string turns
 * the parts into a value again, in one normal form.
 */
#include "stats/verdict_names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(verdict_names, every_verdict_reads_back_from_its_word) {
    // The list is written by hand, so a new verdict is covered only once it is added here.
    for (const Verdict v : {Verdict::Open, Verdict::Dropped, Verdict::Rejected, Verdict::Lossy, Verdict::PartlyBlocked,
                            Verdict::Unused}) {
        SCOPED_TRACE(std::string(to_string(v)));
        EXPECT_EQ(verdict_named(to_string(v)), v);
    }
    EXPECT_EQ(verdict_named("partly-blocked"), Verdict::PartlyBlocked);
    EXPECT_EQ(verdict_named("closed"), std::nullopt);
    EXPECT_EQ(verdict_named(""), std::nullopt);
}

TEST(verdict_names, icmp_kinds_read_by_their_words_and_short_names) {
    EXPECT_EQ(icmp_kind_named("administratively prohibited"), IcmpKind::AdminProhibited);
    EXPECT_EQ(icmp_kind_named("admin-prohibited"), IcmpKind::AdminProhibited);
    EXPECT_EQ(icmp_kind_named("port-unreachable"), IcmpKind::PortUnreachable);
    EXPECT_EQ(icmp_kind_named("net-unreachable"), IcmpKind::NetworkUnreachable);
    EXPECT_EQ(icmp_kind_named("network unreachable"), IcmpKind::NetworkUnreachable);
    EXPECT_EQ(icmp_kind_named("host-unreachable"), IcmpKind::HostUnreachable);
    EXPECT_EQ(icmp_kind_named("other"), IcmpKind::Other);
    // Names match as a whole: a part of a known name finds nothing.
    EXPECT_EQ(icmp_kind_named("prohibited"), std::nullopt);
}

TEST(verdict_names, expect_values_read_and_print_alike) {
    struct Case {
        const char* text;
        Verdict verdict;
        // Empty when the value names no kind, which rejected allows too.
        std::optional<IcmpKind> icmp;
        std::vector<std::uint16_t> ports;
        // Can differ from the text: ports are sorted and joined into runs, so 6002-6003,6001
        // prints as 6001-6003, while 6030,6034 keeps its gap.
        const char* printed;
    };
    const Case cases[] = {
        {"dropped=6010-6012", Verdict::Dropped, std::nullopt, {6010, 6011, 6012}, "dropped=6010-6012"},
        {"rejected:admin-prohibited=6030,6034", Verdict::Rejected, IcmpKind::AdminProhibited, {6030, 6034},
         "rejected:admin-prohibited=6030,6034"},
        {"rejected:port-unreachable=6001", Verdict::Rejected, IcmpKind::PortUnreachable, {6001},
         "rejected:port-unreachable=6001"},
        {"rejected=6001", Verdict::Rejected, std::nullopt, {6001}, "rejected=6001"},
        {"partly-blocked=7016", Verdict::PartlyBlocked, std::nullopt, {7016}, "partly-blocked=7016"},
        {"lossy=6002-6003,6001", Verdict::Lossy, std::nullopt, {6001, 6002, 6003}, "lossy=6001-6003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<VerdictExpectation> e = parse_verdict_expectation(c.text);
        // Stops the test here on a failed parse, before value() is called on a result that has
        // none.
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e.value().verdict, c.verdict);
        EXPECT_EQ(e.value().icmp, c.icmp);
        EXPECT_EQ(e.value().ports, c.ports);
        EXPECT_EQ(to_string(e.value()), c.printed);
    }
}

TEST(verdict_names, a_wrong_expect_value_says_what_is_wrong) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each message opens with the whole value, then quotes the part at fault or shows the expected
    // form. A known kind is still refused after dropped.
    const Case cases[] = {
        {"dropped", "--expect dropped: expected VERDICT[:KIND]=PORTS, as in dropped=6010-6019"},
        {"closed=6000",
         "--expect closed=6000: unknown verdict 'closed' (open, dropped, rejected, lossy, partly-blocked, unused)"},
        {"dropped:admin-prohibited=6000", "--expect dropped:admin-prohibited=6000: only 'rejected' takes an ICMP kind"},
        {"rejected:gone=6000",
         "--expect rejected:gone=6000: unknown ICMP kind 'gone' (port-unreachable, admin-prohibited, host-unreachable, "
         "net-unreachable, other)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<VerdictExpectation> e = parse_verdict_expectation(c.text);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), c.message);
    }
    Result<VerdictExpectation> bad_ports = parse_verdict_expectation("open=70000");
    ASSERT_FALSE(bad_ports);
    // 70000 is above the highest port, 65535. Only the start of the message is compared, so the
    // wording of the port error can change without breaking this test.
    EXPECT_EQ(bad_ports.error().rfind("--expect open=70000: ", 0), 0u) << bad_ports.error();
}

}  // namespace
}  // namespace brindel
