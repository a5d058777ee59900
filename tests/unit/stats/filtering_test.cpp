// What the filtering check's observations say, and the verdict line for each.

#include "stats/filtering.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brindel {
namespace {

// The first argument is the port asked, the other two the first and last port of the range. The
// step goes up where it can, 7000 to 7001, and down from the last port, 7019 to 7018, so the
// result stays inside the range.
TEST(filtering, the_other_port_is_the_next_one_up_or_down_at_the_top) {
    EXPECT_EQ(other_port_of(7000, 7000, 7019), 7001);
    EXPECT_EQ(other_port_of(7019, 7000, 7019), 7018);
    // Zero is the answer for no other port; the one-port case in the next test carries it as its
    // second value.
    EXPECT_EQ(other_port_of(7000, 7000, 7000), 0) << "a range of one port has no other";
    EXPECT_EQ(other_port_of(6999, 7000, 7000), 7000) << "a port outside the range: its first";
    // A step up from 65535 would not fit in a 16-bit port number and would wrap to 0, which
    // already means no other port.
    EXPECT_EQ(other_port_of(65535, 65534, 65535), 65534);
}

TEST(filtering, one_check_tells_port_dependence_and_says_what_it_cannot_tell) {
    struct Case {
        const char* name;
        FilteringCheck check;
        Filtering judged;
        const char* line;
    };
    // The three flags in each check say, in order: the reply from the asked port came, the one
    // from the other port came, the bouncer answered from the asked port instead. A missing reply
    // from the other port is read as filtering when the reply from the asked port came back;
    // without that control the path itself may have failed. The trailing 7000 in the last case is
    // the bouncer's own number for 8000, and 7001 is that number's neighbour.
    const Case cases[] = {
        {"the other port's reply dropped", {7000, 7001, true, false, false, 4, 1}, Filtering::AddressAndPortDependent,
         "Filtering: address and port-dependent (a reply from port 7001, which this flow never sent to, was dropped; "
         "the reply from port 7000 came back)\n"},
        {"the other port's reply came in", {7000, 7001, true, true, false, 2, 2},
         Filtering::EndpointIndependentOrAddressDependent,
         "Filtering: endpoint-independent or address-dependent (a reply from port 7001, which this flow never sent "
         "to, came in; telling the two apart needs a second bouncer address)\n"},
        {"it came in though the control was lost: still proof", {7000, 7001, false, true, false, 4, 1},
         Filtering::EndpointIndependentOrAddressDependent,
         "Filtering: endpoint-independent or address-dependent (a reply from port 7001, which this flow never sent "
         "to, came in; telling the two apart needs a second bouncer address)\n"},
        {"no reply at all", {7000, 7001, false, false, false, 3, 0}, Filtering::Unknown,
         "Filtering: unknown (no reply came back even from port 7000, which the flow sent to)\n"},
        {"the bouncer answered from the port asked", {7000, 7001, true, false, true, 2, 2}, Filtering::Unknown,
         "Filtering: unknown (the bouncer did not send the reply from port 7001)\n"},
        {"a range of one port", {7000, 0, true, false, false, 1, 1}, Filtering::Unknown,
         "Filtering: unknown (the bouncer has no port but 7000 to reply from)\n"},
        {"behind a port translation: the other port by the bouncer's number", {8000, 7001, true, false, false, 4, 1, 7000},
         Filtering::AddressAndPortDependent,
         "Filtering: address and port-dependent (a reply from port 7001, which this flow never sent to, was dropped; "
         "the reply from port 8000 (the bouncer's 7000) came back)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_filtering(c.check), c.judged);
        EXPECT_EQ(format_filtering_line(c.check), c.line);
    }
    // These spellings join the words with hyphens, unlike the verdict line; the next test pins the
    // spaced form.
    EXPECT_EQ(to_string(Filtering::AddressAndPortDependent), "address-and-port-dependent");
    EXPECT_EQ(to_string(Filtering::EndpointIndependentOrAddressDependent), "endpoint-independent-or-address-dependent");
    EXPECT_EQ(to_string(Filtering::Unknown), "unknown");
}

// The log and the verdict line say it in the same words.
TEST(filtering, the_verdict_text_is_the_verdict_lines_spelling) {
    EXPECT_EQ(verdict_text(Filtering::AddressAndPortDependent), "address and port-dependent");
    EXPECT_EQ(verdict_text(Filtering::EndpointIndependentOrAddressDependent),
              "endpoint-independent or address-dependent");
    EXPECT_EQ(verdict_text(Filtering::Unknown), "unknown");
    const FilteringCheck dropped{7000, 7001, true, false, false, 4, 1, 7000};
    // The prefix ends at the opening bracket because the reason after it differs from case to
    // case.
    EXPECT_TRUE(format_filtering_line(dropped).starts_with(
        "Filtering: " + std::string(verdict_text(judge_filtering(dropped))) + " ("));
}

}  // namespace
}  // namespace brindel
