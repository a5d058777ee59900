// Where a port's tracers were lost, from the walker's and the bouncer's
// counts, and the lines that show it.

#include "stats/loss_direction.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brindel {
namespace {

// A port whose tracers were all judged: `sent` of them, `rcvd` answered,
// `unreachable` refused by ICMP, the rest lost.
PortOutcome port(std::uint16_t number, std::uint64_t sent, std::uint64_t rcvd, std::uint64_t unreachable = 0,
                 std::uint64_t send_error = 0) {
    PortOutcome p;
    p.port = number;
    p.sent = sent;
    p.send_error = send_error;
    p.rcvd = rcvd;
    p.unreachable = unreachable;
    // The subtraction is unsigned, so the parts must not add up to more than `sent` or the result
    // wraps. Port 7007 below, with 100 sent and 10 send errors, gets 90 lost.
    p.lost = sent - send_error - rcvd - unreachable;
    // Each tracer that left the host counts as settled after the first walk, so the after-first
    // figures for losses and refusals equal the overall ones. Send errors are not settled tracers.
    p.settled_after_first = sent - send_error;
    p.lost_after_first = p.lost;
    p.unreachable_after_first = unreachable;
    return p;
}

TEST(loss_direction, the_bouncer_counts_tell_which_way_the_tracers_were_lost) {
    struct Case {
        const char* name;
        PortOutcome walker;
        std::optional<TallyCounts> bouncer;
        const char* where;
    };
    // The bouncer's values are, in order: whether it kept counts, how many requests arrived, how
    // many its socket dropped. Requests that left minus arrivals gives the loss on the way in,
    // arrivals minus answers the loss on the way back, and the larger is named first: 100 sent, 50
    // answered and 70 arrived make 30 and 20, while 90 arrived make 10 and 40. Counts that
    // contradict the walker, such as 101 arrivals for 100 sent or 40 arrivals for 50 answers, give
    // no direction.
    const Case cases[] = {
        {"none arrived", port(7003, 100, 0), TallyCounts{true, 0, 0}, "request path"},
        {"refused by ICMP on the way in", port(7011, 100, 0, 100), TallyCounts{true, 0, 0}, "request path"},
        {"all arrived, no reply came back", port(7003, 100, 0), TallyCounts{true, 100, 0}, "reply path"},
        {"the bouncer's socket dropped what did not arrive", port(7005, 100, 60), TallyCounts{true, 60, 40},
         "bouncer host"},
        {"more drops than missing requests: the others were someone else's", port(7005, 100, 60),
         TallyCounts{true, 60, 900}, "bouncer host"},
        {"both ways, the way in more", port(7006, 100, 50), TallyCounts{true, 70, 0}, "request path and reply path"},
        {"both ways, the way back more", port(7006, 100, 50), TallyCounts{true, 90, 0}, "reply path and request path"},
        {"failed sends never left", port(7007, 100, 0, 0, 10), TallyCounts{true, 90, 0}, "reply path"},
        {"no answer from the bouncer", port(7003, 100, 0), std::nullopt, "direction unknown"},
        {"no counts kept for this address", port(7003, 100, 0), TallyCounts{false, 0, 0}, "direction unknown"},
        {"more arrived than this walker sent", port(7003, 100, 0), TallyCounts{true, 101, 0}, "direction unknown"},
        {"more answered than arrived", port(7003, 100, 50), TallyCounts{true, 40, 0}, "direction unknown"},
        {"nothing missing by the counts", port(7003, 100, 100), TallyCounts{true, 100, 0}, "direction unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_direction(c.walker, c.bouncer), c.where);
    }
}

TEST(loss_direction, only_dropped_rejected_and_lossy_ports_are_asked_about) {
    EXPECT_TRUE(lost_tracers(port(1, 10, 0)));
    // All ten were refused, so the `lost` field is 0 here and the refusals themselves must make
    // the port count.
    EXPECT_TRUE(lost_tracers(port(1, 10, 0, 10)));
    EXPECT_TRUE(lost_tracers(port(1, 10, 5)));
    EXPECT_FALSE(lost_tracers(port(1, 10, 10)));
    EXPECT_FALSE(lost_tracers(PortOutcome{}));
}

TEST(loss_direction, the_block_groups_ports_by_where_they_lost) {
    DirectionReport report;
    report.through = 7000;
    // Port 7011 joins the first group although 7007 stands between them in the list; 7003 and 7004
    // are neighbours and become a range. The groups come out in the order of their lowest ports.
    report.ports = {{7003, TallyCounts{true, 0, 0}, "request path"},
                    {7004, TallyCounts{true, 0, 0}, "request path"},
                    {7007, TallyCounts{true, 9, 0}, "reply path"},
                    {7011, TallyCounts{true, 0, 0}, "request path"},
                    {7015, std::nullopt, "direction unknown"}};
    EXPECT_EQ(format_direction_block(report),
              "Loss direction (the bouncer's counts, asked through port 7000):\n"
              "  7003-7004,7011 request path\n"
              "  7007 reply path\n"
              "  7015 direction unknown\n");
    report.through.reset();
    report.ports = {{7003, std::nullopt, "direction unknown"}, {7004, std::nullopt, "direction unknown"}};
    EXPECT_EQ(format_direction_block(report),
              "Loss direction (no port is open to ask the bouncer through):\n"
              "  7003-7004 direction unknown\n");
    // An empty report has no `through` port either, yet it gets the one-line form instead of the
    // heading about no open port.
    EXPECT_EQ(format_direction_block(DirectionReport{}), "Loss direction: no port lost tracers\n");
}

// Counts the bouncer no longer keeps for this run, and counts keyed by the
// address alone, make the block say that they cannot be trusted.
TEST(loss_direction, the_block_says_when_the_counts_cannot_be_trusted) {
    DirectionReport report;
    report.through = 7000;
    // The false flags on 7004 and 7005 bring in the closing note, which names those ports as a
    // range. An absent tally, as for 7015 in the test above, shows the same direction without that
    // note.
    report.ports = {{7003, TallyCounts{true, 0, 0}, "request path"},
                    {7004, TallyCounts{false, 0, 0}, "direction unknown"},
                    {7005, TallyCounts{false, 0, 0}, "direction unknown"}};
    EXPECT_EQ(format_direction_block(report),
              "Loss direction (the bouncer's counts, asked through port 7000):\n"
              "  7003 request path\n"
              "  7004-7005 direction unknown\n"
              "  the bouncer kept no counts of this run for 7004-7005 (another walker's begin, or a forged one, took "
              "their place, or the bouncer restarted): their direction cannot be trusted\n");
    // Keeping the first port alone removes the two without counts, so the note about address-only
    // counting stands by itself. The direction is still printed above it.
    report.ports.resize(1);
    report.by_address = true;
    EXPECT_EQ(format_direction_block(report),
              "Loss direction (the bouncer's counts, asked through port 7000):\n"
              "  7003 request path\n"
              "  the bouncer counts by this walker's address only (an earlier version): other walkers on this host "
              "may have disturbed these counts\n");
}

}  // namespace
}  // namespace brindel
