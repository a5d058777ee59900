/*
 * Checks how two walks of a port range are compared and reported. Small builders make the port
 * states of each walk; compare_verdicts pairs them by port and gives one change per port, which
 * format_comparison folds into lines of neighbouring ports and comparison_failure turns into a
 * single failure text, empty when nothing changed. The last test shows where such a state comes
 * from: the tracer counts of one port.
 */
#include "stats/verdict_changes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

PortState open(std::uint16_t port) { return {port, Verdict::Open, std::nullopt, 0.0}; }
PortState dropped(std::uint16_t port) { return {port, Verdict::Dropped, std::nullopt, 1.0}; }
PortState rejected(std::uint16_t port, IcmpKind kind) { return {port, Verdict::Rejected, kind, 1.0}; }
// Loss is a fraction here, while the limit given to compare_verdicts is in percent: 0.04 is within
// a limit of 5.0.
PortState lossy(std::uint16_t port, double loss) { return {port, Verdict::Lossy, std::nullopt, loss}; }

std::vector<PortState> range(std::uint16_t low, std::uint16_t high) {
    std::vector<PortState> out;
    // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never pass a
    // high end of 65535.
    for (std::uint32_t p = low; p <= high; ++p) out.push_back(open(static_cast<std::uint16_t>(p)));
    return out;
}

TEST(verdict_changes, a_ruleset_change_shows_each_changed_port_and_nothing_else) {
    std::vector<PortState> before = range(6000, 6009);
    before[3] = dropped(6003);
    before[4] = dropped(6004);
    before[5] = rejected(6005, IcmpKind::PortUnreachable);
    before[6] = rejected(6006, IcmpKind::PortUnreachable);
    before[7] = lossy(6007, 0.30);
    std::vector<PortState> after = range(6000, 6009);
    after[0] = dropped(6000);                                  // closed
    after[5] = dropped(6005);                                  // a reject became a drop
    after[6] = rejected(6006, IcmpKind::AdminProhibited);      // another ICMP kind
    after[7] = lossy(6007, 0.02);                              // within the limit: open, a change from 30 %
    after[8] = lossy(6008, 0.01);                              // within the limit: no change
    const VerdictComparison c = compare_verdicts(before, after, 5.0);
    EXPECT_EQ(c.shared, 10u);
    EXPECT_FALSE(c.ranges_differ());
    // Six changes make five lines, as 6003 and 6004 are neighbours with the same states before and
    // after. 6007 counts as changed because 30 % is over the limit and 2 % is not, yet the text
    // still gives the measured loss.
    EXPECT_EQ(format_comparison(c, "base.json"),
              "Against the baseline base.json: 6 ports changed\n"
              "  6000 open -> dropped\n"
              "  6003-6004 dropped -> open\n"
              "  6005 rejected (port unreachable) -> dropped\n"
              "  6006 rejected (port unreachable) -> rejected (administratively prohibited)\n"
              "  6007 lossy (30.0% lost) -> lossy (2.0% lost)\n");
    ASSERT_EQ(c.changes.size(), 6u);
    // Changes are in port order: 6000, 6003, 6004, 6005, then 6006 at index 4, whose verdict
    // stayed rejected while its ICMP kind changed.
    EXPECT_EQ(c.changes[4].kind, ChangeKind::IcmpKind);
    EXPECT_EQ(comparison_failure(c, "base.json"),
              "Expected no change against the baseline base.json, measured 6 changed ports");
}

TEST(verdict_changes, loss_within_the_limit_icmp_shares_and_round_trips_are_no_change) {
    const std::vector<PortState> before{open(6000), lossy(6001, 0.04), rejected(6002, IcmpKind::PortUnreachable)};
    std::vector<PortState> after{lossy(6000, 0.001), open(6001), rejected(6002, IcmpKind::PortUnreachable)};
    after[2].loss = 0.5;  // another share of the tracers refused
    const VerdictComparison c = compare_verdicts(before, after, 5.0);
    EXPECT_TRUE(c.changes.empty());
    EXPECT_EQ(format_comparison(c, "b.json"), "Against the baseline b.json: no port changed (3 ports compared)\n");
    EXPECT_EQ(comparison_failure(c, "b.json"), "");
    // Without a limit any loss counts: open to lossy is a change.
    EXPECT_EQ(compare_verdicts(before, after, std::nullopt).changes.size(), 2u);
}

TEST(verdict_changes, another_range_compares_the_shared_ports_and_counts_the_rest) {
    std::vector<PortState> before = range(5998, 6001);
    before[1] = dropped(5999);
    const std::vector<PortState> after = range(6000, 6003);
    const VerdictComparison c = compare_verdicts(before, after, std::nullopt);
    EXPECT_EQ(c.shared, 2u);
    EXPECT_TRUE(c.ranges_differ());
    // 5998 and 5999 stay on separate lines since their old states differ, while 6002 and 6003 fold
    // into one.
    EXPECT_EQ(format_comparison(c, "old.json"),
              "Against the baseline old.json: 4 ports changed\n"
              "  5998 removed: was open\n"
              "  5999 removed: was dropped\n"
              "  6002-6003 added: open\n"
              "The baseline walked 5998-6001 and this run 6000-6003: 2 shared ports compared; ports in only one run "
              "are listed as added or removed and count as changes\n");
    ASSERT_EQ(c.changes.size(), 4u);
    EXPECT_EQ(c.changes[0].kind, ChangeKind::Removed);
    EXPECT_EQ(c.changes[3].kind, ChangeKind::Added);
    // An empty baseline is compared like another range: all four ports count as added.
    const VerdictComparison none = compare_verdicts({}, after, std::nullopt);
    EXPECT_EQ(none.changes.size(), 4u);
    EXPECT_NE(format_comparison(none, "empty.json").find("The baseline walked no ports and this run 6000-6003"),
              std::string::npos);
}

TEST(verdict_changes, a_port_state_comes_from_the_verdict_rules) {
    PortOutcome p;
    p.port = 6020;
    p.sent = p.unreachable = 10;
    // Type 3 with code 3 is ICMP's port unreachable, which the text below spells out.
    p.icmp = IcmpDetail{3, 3, false, {192, 0, 2, 1}};
    const PortState s = state_of(p);
    EXPECT_EQ(s.verdict, Verdict::Rejected);
    EXPECT_EQ(state_text(s), "rejected (port unreachable)");
    // The ICMP detail stays set, yet with no refusal counted and all ten tracers lost the port
    // reads as dropped.
    p.unreachable = 0;
    p.lost = 10;
    EXPECT_EQ(state_text(state_of(p)), "dropped");
}

}  // namespace
}  // namespace brindel
