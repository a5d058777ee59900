// The bouncer's drops between two readings of its totals, and the verdict
// line that says whether they explain the walker's losses, text compared whole.

#include "stats/bouncer_drops.hpp"

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(bouncer_drops, the_counts_between_two_readings_wrap_as_the_wire_does) {
    EXPECT_EQ(drops_between({100, 5}, {250, 25}), (BouncerDrops{150, 20}));
    // The counters are 32 bits wide and the difference is taken modulo 2^32: from 0xfffffff0 to
    // 0x10 is 0x20, and from 0xffffffff to 2 is 3.
    EXPECT_EQ(drops_between({0xfffffff0, 0xffffffff}, {0x10, 2}), (BouncerDrops{0x20, 3}));
    EXPECT_EQ(drops_between({7, 7}, {7, 7}), BouncerDrops{});
    // The first count leaves the drops out, so the share is 41 / (59 + 41). With both counts zero
    // the result is 0, not a division by zero.
    EXPECT_DOUBLE_EQ((BouncerDrops{59, 41}).percent(), 41.0);
    EXPECT_DOUBLE_EQ(BouncerDrops{}.percent(), 0.0);
}

TEST(bouncer_drops, the_line_says_whether_the_bouncer_is_the_limit) {
    struct Case {
        const char* name;
        BouncerDrops drops;
        std::uint64_t sent;
        std::uint64_t lost;
        const char* line;
    };
    // The bouncer's share of drops is set against the walker's share of losses. 80 of 920 + 80 is
    // 8 %, and 100 lost of 1000 is 10 %, so the drops make up 80 % of the loss and the bouncer is
    // named as the limit. 25 of 1000 against 30 % is only a part. No drops, no losses or nothing
    // sent give an empty string.
    const Case cases[] = {
        {"no drops: no line", {1000, 0}, 1000, 400, ""},
        {"drops that match the losses", {590, 410}, 1000, 420,
         "Bouncer host dropped 41 % of the tracers it received: the bouncer, not the firewall, is the limit\n"},
        {"80 % of the walker's share is enough", {920, 80}, 1000, 100,
         "Bouncer host dropped 8.0 % of the tracers it received: the bouncer, not the firewall, is the limit\n"},
        {"a part of the losses", {975, 25}, 1000, 300,
         "Bouncer host dropped 2.5 % of the tracers it received: that explains a part of the 30 % this walker "
         "lost\n"},
        {"drops of other walkers, none of this one's", {9996, 4}, 5000, 0, ""},
        {"a share too small to show", {10'000'000, 1}, 10'000'000, 1,
         "Bouncer host dropped under 0.01 % of the tracers it received: the bouncer, not the firewall, is the "
         "limit\n"},
        {"nothing sent", {10, 10}, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_bouncer_drops_line(c.drops, c.sent, c.lost), c.line);
    }
}

}  // namespace
}  // namespace brindel
