/*
 * Builds port records by hand, runs them through the verdict rule, the range folding, the report
 * text and the expectation checks, and compares the results, the texts for the most part as whole
 * strings. The small builders at the top feed nearly all of it: `settled` fills the counters and
 * the others shape its result into a port that is open, dropped, rejected or has flows.
 * `lab_ports` serves both the report test and the expectation test, so changing one of its ports
 * changes the expected text in both. The tests share no mutable state and can run in any order.
 */
#include "stats/verdicts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

// Type 3 is ICMPv4's destination unreachable, and the `false` marks the report as IPv4; the IPv6
// case further down passes `true` with type 1. Only the first four address bytes are given, and
// aggregate initialization zeroes the rest.
IcmpDetail v4_detail(std::uint8_t code, std::array<std::uint8_t, 4> from) {
    return IcmpDetail{3, code, false, {from[0], from[1], from[2], from[3]}};
}

// A port whose first walks and later tracers all settled the same way; the
// walker has sent 100 tracers to it, 80 of them after the first walks.
PortOutcome settled(std::uint16_t port, std::uint64_t rcvd, std::uint64_t lost, std::uint64_t unreachable) {
    // The three arguments count tracers settled after the first walks, and those are the figures
    // the expected verdicts and shares rest on. Callers may pass sums other than 80, such as 1 and
    // 9999, to reach a share that 80 tracers cannot express.
    PortOutcome p;
    p.port = port;
    p.sent = 100;
    // Multiplying before dividing keeps the integer arithmetic meaningful: 80 * 5 / 4 is 100,
    // while 80 * (5 / 4) would stay 80. Other values round down, so 70 and 10 become 87 and 12.
    p.rcvd = rcvd * 5 / 4;
    p.lost = lost * 5 / 4;
    p.unreachable = unreachable * 5 / 4;
    p.settled_after_first = rcvd + lost + unreachable;
    p.lost_after_first = lost;
    p.unreachable_after_first = unreachable;
    return p;
}

PortOutcome open_port(std::uint16_t port) { return settled(port, 80, 0, 0); }
PortOutcome dropped_port(std::uint16_t port) { return settled(port, 0, 80, 0); }
// Passing `std::nullopt` gives a port that counted refusals but kept no ICMP report. Its verdict
// is still rejected, and its line then ends after that word.
PortOutcome rejected_port(std::uint16_t port, std::optional<IcmpDetail> icmp) {
    PortOutcome p = settled(port, 0, 0, 80);
    p.icmp = icmp;
    return p;
}
// Each send failed, so no tracer settled in any way. That is what sets an unused port apart from a
// dropped one, whose tracers went out and were lost.
PortOutcome unused_port(std::uint16_t port) {
    PortOutcome p;
    p.port = port;
    p.sent = 5;
    p.send_error = 5;
    return p;
}

// 6000-6019: open but for 6003,6007 dropped; 6011,6015 port unreachable from
// 192.0.2.1; 6013 prohibited by 198.51.100.1; 6016 refused with no report
// kept; 6005 half lost or refused; 6009,6018 losing 12.5%; 6019 unused.
std::vector<PortOutcome> lab_ports() {
    std::vector<PortOutcome> ports;
    // The element at index i is port 6000 + i. The replacements below rely on this, and each
    // passes its port number again, so index and number have to change together.
    for (std::uint16_t p = 6000; p <= 6019; ++p) ports.push_back(open_port(p));
    ports[3] = dropped_port(6003);
    ports[7] = dropped_port(6007);
    ports[11] = rejected_port(6011, v4_detail(3, {192, 0, 2, 1}));
    ports[15] = rejected_port(6015, v4_detail(3, {192, 0, 2, 1}));
    ports[13] = rejected_port(6013, v4_detail(13, {198, 51, 100, 1}));
    ports[16] = rejected_port(6016, std::nullopt);
    // 20 lost and 20 refused of 80 make 50.0%. Because 40 were answered the port is lossy and not
    // rejected, and the ICMP report set on the next line does not show up in its text.
    ports[5] = settled(6005, 40, 20, 20);
    ports[5].icmp = v4_detail(3, {192, 0, 2, 1});
    // 10 of 80 is 12.5%. Port 6018 gets the same counts so that two ports apart from each other
    // share one detail text and must land on one line.
    ports[9] = settled(6009, 70, 10, 0);
    ports[18] = settled(6018, 70, 10, 0);
    ports[19] = unused_port(6019);
    return ports;
}

// When at least one tracer settled after the first walks, only those decide; otherwise the totals
// do. The answered count has no field of its own for that stage: it is what remains of the settled
// ones after the lost and the refused.
TEST(verdicts, a_port_is_judged_by_the_tracers_after_the_first_walk_when_there_are_any) {
    struct Case {
        const char* name;
        PortOutcome port;
        Verdict verdict;
        double share;
    };
    // Taking `sent` as the sum of the outcomes means that no send failed and no tracer is still
    // under way, so a case varies only in how its tracers settled.
    const auto outcome = [](std::uint64_t rcvd, std::uint64_t lost, std::uint64_t unreachable, std::uint64_t settled_after,
                            std::uint64_t lost_after, std::uint64_t unreachable_after) {
        PortOutcome p;
        p.port = 6000;
        p.sent = rcvd + lost + unreachable;
        p.rcvd = rcvd;
        p.lost = lost;
        p.unreachable = unreachable;
        p.settled_after_first = settled_after;
        p.lost_after_first = lost_after;
        p.unreachable_after_first = unreachable_after;
        return p;
    };
    // Here `sent` is not zero, yet the port must still read unused, because 7 sent less 7 failed
    // leaves nothing that could have been answered.
    PortOutcome send_errors_only;
    send_errors_only.sent = 7;
    send_errors_only.send_error = 7;
    // The case answered only in the first walk shows the rule: its totals, 3 answered and 5 lost,
    // would be lossy at 5/8, but the 5 tracers after the first walk were all lost, so it is
    // dropped at 1.0. A refusal counts as loss in the share: 2 lost and 2 refused of 5 give 0.8.
    const Case cases[] = {
        {"nothing sent", PortOutcome{}, Verdict::Unused, 0.0},
        {"only failed sends", send_errors_only, Verdict::Unused, 0.0},
        {"first walk answered", outcome(3, 0, 0, 0, 0, 0), Verdict::Open, 0.0},
        {"first walk lost", outcome(0, 3, 0, 0, 0, 0), Verdict::Dropped, 1.0},
        {"first walk refused", outcome(0, 0, 3, 0, 0, 0), Verdict::Rejected, 1.0},
        {"first walk partly lost", outcome(3, 1, 0, 0, 0, 0), Verdict::Lossy, 0.25},
        {"lost only in the first walk", outcome(9, 1, 0, 8, 0, 0), Verdict::Open, 0.0},
        {"answered only in the first walk", outcome(3, 5, 0, 5, 5, 0), Verdict::Dropped, 1.0},
        {"refused after the first walk", outcome(2, 0, 6, 6, 0, 6), Verdict::Rejected, 1.0},
        {"partly lost after the first walk", outcome(12, 3, 1, 8, 1, 1), Verdict::Lossy, 0.25},
        // Blocked: ICMP for some of them, as when its errors are rate-limited, and none answered.
        {"lost and refused, none answered", outcome(0, 2, 2, 4, 2, 2), Verdict::Rejected, 1.0},
        {"lost and refused once, none answered", outcome(0, 9, 1, 10, 9, 1), Verdict::Rejected, 1.0},
        {"lost and refused, some answered", outcome(1, 2, 2, 5, 2, 2), Verdict::Lossy, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_port(c.port), c.verdict);
        // 0.8 has no exact binary form, so the comparison allows a few units in the last place
        // instead of asking for identical bits.
        EXPECT_DOUBLE_EQ(loss_share(c.port), c.share);
    }
}

// Reports and expectation messages carry these same words, so a changed word breaks the expected
// strings of other tests too. The word for a partly blocked port is checked with the flow tests
// below.
TEST(verdicts, verdicts_read_as_words) {
    EXPECT_EQ(to_string(Verdict::Open), "open");
    EXPECT_EQ(to_string(Verdict::Dropped), "dropped");
    EXPECT_EQ(to_string(Verdict::Rejected), "rejected");
    EXPECT_EQ(to_string(Verdict::Lossy), "lossy");
    EXPECT_EQ(to_string(Verdict::Unused), "unused");
}

TEST(verdicts, ports_fold_into_ranges) {
    struct Case {
        std::vector<std::uint16_t> ports;
        const char* text;
    };
    // Two neighbours already fold into a range, and repeated ports count once: 7,7,8,8,10 gives
    // 7-8,10. The inputs are in ascending order. The last two cases end at 65535, where adding one
    // in 16 bits would wrap to 0, so a search for the end of a range must not rely on that sum.
    const Case cases[] = {
        {{}, ""},
        {{6000}, "6000"},
        {{6000, 6001}, "6000-6001"},
        {{1, 3, 5}, "1,3,5"},
        {{6000, 6001, 6002, 6004, 6005, 6006, 6007, 6008, 6009, 6010}, "6000-6002,6004-6010"},
        {{7, 7, 8, 8, 10}, "7-8,10"},
        {{1, 65535}, "1,65535"},
        {{65533, 65534, 65535}, "65533-65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fold_ports(c.ports), c.text);
    }
}

TEST(verdicts, block_groups_ports_by_verdict_and_detail) {
    // The values are nanoseconds, with the number of tracers last. The fourth one, 900'000,
    // appears nowhere in the expected line, which goes from p99 straight to the maximum. 1'204'999
    // ns shows as 1.20ms.
    const RttSummary rtt{80'400, 120'000, 310'000, 900'000, 1'204'999, 17'320};
    // Verdict comes before port in the order of the lines: 6016 rejected stands above 6005 lossy.
    // Within one verdict, ports share a line only when their detail text is the same, so the three
    // kinds of rejection take three lines, and those follow their lowest port.
    EXPECT_EQ(format_verdict_block(lab_ports(), rtt),
              "Verdicts for 20 ports (6000-6019):\n"
              "  6000-6002,6004,6006,6008,6010,6012,6014,6017 open\n"
              "  6003,6007 dropped\n"
              "  6011,6015 rejected: port unreachable from 192.0.2.1\n"
              "  6013 rejected: administratively prohibited from 198.51.100.1\n"
              "  6016 rejected\n"
              "  6005 lossy: 50.0% lost or rejected\n"
              "  6009,6018 lossy: 12.5% lost\n"
              "  6019 unused\n"
              "Round trip: p50 80µs, p90 120µs, p99 310µs, max 1.20ms (17320 tracers)\n");
}

TEST(verdicts, block_for_no_port_and_for_one) {
    // An empty list has no range to name, so the heading changes to a sentence of its own, while
    // the round trip line is still written.
    EXPECT_EQ(format_verdict_block({}, RttSummary{}), "Verdicts: no ports probed\nRound trip: no replies\n");
    // In ICMPv6 port unreachable is type 1 code 4, where IPv4 has type 3 code 3. The same words
    // must come out of both, so the naming has to take the address family into account. The run of
    // zero bytes in the address is shortened in the IPv6 way.
    const std::vector<PortOutcome> one{rejected_port(443, IcmpDetail{1, 4, true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                                                  0, 0, 0, 0, 0, 0, 0, 9}})};
    EXPECT_EQ(format_verdict_block(one, RttSummary{}),
              "Verdicts for 1 port (443):\n"
              "  443 rejected: port unreachable from 2001:db8::9\n"
              "Round trip: no replies\n");
}

// Behind a port translation the lines name the ports walked at the target,
// which the user gave and the firewall's rules name; the first line names
// the bouncer's ports they lead to as well.
TEST(verdicts, block_names_the_target_ports_and_the_bouncers_they_lead_to) {
    std::vector<PortOutcome> ports;
    for (std::uint16_t p = 8000; p <= 8019; ++p) {
        ports.push_back(p == 8003 || p == 8011 ? dropped_port(p) : open_port(p));
        // Subtracting from a 16-bit port yields an `int`, hence the cast. Port 8000 leads to 7000
        // and 8019 to 7019. The other report tests leave `bouncer_port` at its default, and their
        // headings mention no translation.
        ports.back().bouncer_port = static_cast<std::uint16_t>(p - 1000);
    }
    EXPECT_EQ(format_verdict_block(ports, RttSummary{}),
              "Verdicts for 20 ports (8000-8019, translated to the bouncer's 7000-7019):\n"
              "  8000-8002,8004-8010,8012-8019 open\n"
              "  8003,8011 dropped\n"
              "Round trip: no replies\n");
    // Only port 8000 remains, so both the walked and the translated side must shrink from a range
    // to a single number, and the noun becomes singular.
    ports.resize(1);
    EXPECT_EQ(format_verdict_block(ports, RttSummary{}),
              "Verdicts for 1 port (8000, translated to the bouncer's 7000):\n"
              "  8000 open\n"
              "Round trip: no replies\n");
}

// A port that answers none of its tracers but refuses some with ICMP is
// rejected, with the share that got an error: the kernel and firewalls limit
// the ICMP errors they send, and the rest go unanswered.
TEST(verdicts, a_blocked_port_with_rate_limited_icmp_is_rejected_with_the_share) {
    const auto icmp = v4_detail(3, {192, 0, 2, 1});
    // The report is attached to the lossy case as well, which shows that one answered tracer is
    // enough to leave it out of the line.
    const auto with_icmp = [&](PortOutcome p) {
        p.icmp = icmp;
        return p;
    };
    struct Case {
        const char* name;
        PortOutcome port;
        std::string line;
    };
    // The share is refused over settled: 23 of 77 + 23 is 23 %. 1 of 2000 is 0.05 % and reads <1
    // %, never 0 %, and 199 of 200 is 99.5 % but reads 99 %, so it never claims to be complete.
    // The remark on rate limiting goes with the small shares and is absent at 99 %. In the last
    // case 1 of 100 was answered, and 76 lost plus 23 refused give 99.0%.
    const Case cases[] = {
        {"every tracer refused", with_icmp(settled(40011, 0, 0, 80)),
         "  40011 rejected: port unreachable from 192.0.2.1\n"},
        {"23 % refused", with_icmp(settled(40011, 0, 77, 23)),
         "  40011 rejected: port unreachable from 192.0.2.1 (ICMP for 23 % of tracers; the rest unanswered, as when "
         "ICMP is rate-limited)\n"},
        {"one refused", with_icmp(settled(40011, 0, 1999, 1)),
         "  40011 rejected: port unreachable from 192.0.2.1 (ICMP for <1 % of tracers; the rest unanswered, as when "
         "ICMP is rate-limited)\n"},
        {"nearly all refused", with_icmp(settled(40011, 0, 1, 199)),
         "  40011 rejected: port unreachable from 192.0.2.1 (ICMP for 99 % of tracers; the rest unanswered)\n"},
        {"one answered among them", with_icmp(settled(40011, 1, 76, 23)), "  40011 lossy: 99.0% lost or rejected\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<PortOutcome> one{c.port};
        EXPECT_EQ(format_verdict_block(one, RttSummary{}),
                  "Verdicts for 1 port (40011):\n" + c.line + "Round trip: no replies\n");
    }
}

TEST(verdicts, lossy_shares_never_read_as_none_or_all) {
    struct Case {
        std::uint64_t rcvd, lost;
        const char* line;
    };
    // A lossy port lost some tracers but not all, so 0.0% and 100.0% would contradict its verdict.
    // 1 of 10000 is 0.01% and becomes <0.1%, while 1 of 2000 is 0.05% and rounds up to 0.1%. At
    // the other end 1998 of 2000 is exactly 99.9% and needs no sign.
    const Case cases[] = {
        {9999, 1, "  6000 lossy: <0.1% lost\n"},
        {1999, 1, "  6000 lossy: 0.1% lost\n"},
        {1, 9999, "  6000 lossy: >99.9% lost\n"},
        {1, 1999, "  6000 lossy: >99.9% lost\n"},  // 99.95% would round to 100.0%
        {2, 1998, "  6000 lossy: 99.9% lost\n"},
        {2, 1, "  6000 lossy: 33.3% lost\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // With no refusals the text says only "lost"; "or rejected" is added when refused tracers
        // are part of the share, as for port 6005 in the lab ports.
        const std::vector<PortOutcome> ports{settled(6000, c.rcvd, c.lost, 0)};
        EXPECT_EQ(format_verdict_block(ports, RttSummary{}),
                  std::string("Verdicts for 1 port (6000):\n") + c.line + "Round trip: no replies\n");
    }
}

TEST(verdicts, a_long_group_is_cut_after_32_ranges) {
    std::vector<PortOutcome> ports;
    // Alternating verdicts keep neighbours apart, so each port is a range of its own. Both groups
    // have 50 ports, 32 are written out and 50 - 32 = 18 are counted. The limit applies to each
    // line, not to the whole report.
    for (std::uint16_t p = 6000; p < 6100; ++p) ports.push_back(p % 2 ? dropped_port(p) : open_port(p));
    EXPECT_EQ(format_verdict_block(ports, RttSummary{}),
              "Verdicts for 100 ports (6000-6099):\n"
              "  6000,6002,6004,6006,6008,6010,6012,6014,6016,6018,6020,6022,6024,6026,6028,6030,"
              "6032,6034,6036,6038,6040,6042,6044,6046,6048,6050,6052,6054,6056,6058,6060,6062 and 18 more ports open\n"
              "  6001,6003,6005,6007,6009,6011,6013,6015,6017,6019,6021,6023,6025,6027,6029,6031,"
              "6033,6035,6037,6039,6041,6043,6045,6047,6049,6051,6053,6055,6057,6059,6061,6063 and 18 more ports "
              "dropped\n"
              "Round trip: no replies\n");
}

TEST(verdicts, round_trip_times_take_a_unit_that_fits) {
    struct Case {
        RttSummary rtt;
        const char* line;
    };
    // The unit is chosen after rounding: 999'499 ns is 999µs, but 999'500 ns would round to 1000µs
    // and so becomes 1.00ms. In the same way 999'994'999 ns stays at 999.99ms and 999'995'000 ns
    // turns into 1.00s. Seconds are the largest unit, so an hour reads 3600.00s. A count of zero
    // tracers gives the text without replies.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0}, "Round trip: no replies\n"},
        {{999, 999, 999, 999, 999, 1}, "Round trip: p50 999ns, p90 999ns, p99 999ns, max 999ns (1 tracer)\n"},
        {{1'000, 1'499, 1'500, 0, 999'499, 2},
         "Round trip: p50 1µs, p90 1µs, p99 2µs, max 999µs (2 tracers)\n"},
        {{999'500, 1'204'999, 999'994'999, 0, 999'995'000, 3},
         "Round trip: p50 1.00ms, p90 1.20ms, p99 999.99ms, max 1.00s (3 tracers)\n"},
        {{1'500'000'000, 59'990'000'000, 3'600'000'000'000, 0, 3'600'000'000'000, 4},
         "Round trip: p50 1.50s, p90 59.99s, p99 3600.00s, max 3600.00s (4 tracers)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(format_round_trip(c.rtt), c.line);
    }
}

TEST(verdicts, failed_port_expectations_say_what_was_measured) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> blocked;
        std::vector<std::uint16_t> open;
        std::vector<std::string> failures;
    };
    // Dropped and rejected both satisfy "blocked", while lossy and unused do not. Failures are
    // grouped by what was measured, so 6009 and 6018 share a message. The blocked list is reported
    // before the open one, and within a list the ports outside the range come last. A port in both
    // lists is judged once for each: 6003 passes as blocked and fails as open.
    const Case cases[] = {
        {"nothing expected", {}, {}, {}},
        {"blocked ports dropped or rejected", {6003, 6007, 6011, 6013, 6016}, {}, {}},
        {"open ports open", {}, {6000, 6001, 6002, 6017}, {}},
        {"blocked ports that are not",
         {6000, 6001, 6002, 6003, 6005, 6009, 6018, 6019},
         {},
         {"Expected ports 6000-6002 blocked, measured open",
          "Expected port 6005 blocked, measured lossy (50.0% lost or rejected)",
          "Expected ports 6009,6018 blocked, measured lossy (12.5% lost)", "Expected port 6019 blocked, measured unused"}},
        {"open ports that are not",
         {},
         {6000, 6003, 6011, 6013, 6015, 6016},
         {"Expected port 6003 open, measured dropped",
          "Expected ports 6011,6015 open, measured rejected (port unreachable from 192.0.2.1)",
          "Expected port 6013 open, measured rejected (administratively prohibited from 198.51.100.1)",
          "Expected port 6016 open, measured rejected"}},
        {"ports outside the range",
         {1, 7000},
         {5999, 6000, 7000, 7001, 7002},
         {"Expected ports 1,7000 blocked, but they are outside the bouncer's range 6000-6019",
          "Expected ports 5999,7000-7002 open, but they are outside the bouncer's range 6000-6019"}},
        {"one port outside", {}, {7000}, {"Expected port 7000 open, but it is outside the bouncer's range 6000-6019"}},
        {"both lists fail",
         {6000, 6003},
         {6003, 6020},
         {"Expected port 6000 blocked, measured open", "Expected port 6003 open, measured dropped",
          "Expected port 6020 open, but it is outside the bouncer's range 6000-6019"}},
    };
    // The lab ports are built once and only read, so the cases cannot influence one another.
    const std::vector<PortOutcome> ports = lab_ports();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The aggregate is filled by position: loss limit, blocked ports, open ports, flow limit,
        // expectations per verdict. An empty optional switches its limit off, so only the two port
        // lists are tested here.
        EXPECT_EQ(check_expectations(ports, Expectations{std::nullopt, c.blocked, c.open, std::nullopt, {}}), c.failures);
    }
}

// A port that `attempted` flows tried: `answered` of them got replies, and
// `silent` stayed unanswered through repeated tracers; `lost` of every 100
// tracers lost.
PortOutcome with_flows(std::uint64_t lost, std::uint64_t attempted, std::uint64_t answered, std::uint64_t silent) {
    // `lost` must not exceed 100, or the unsigned subtraction wraps. The flow counts are set
    // independently of the tracer counts, so the caller has to keep them plausible together. The
    // port is 6000, and a test that needs several ports overwrites it.
    PortOutcome p = settled(6000, 100 - lost, lost, 0);
    p.flows_attempted = attempted;
    p.flows_answered = answered;
    p.flows_unanswered_repeatedly = silent;
    return p;
}

TEST(verdicts, flows_that_never_get_through_make_a_port_partly_blocked) {
    struct Case {
        const char* name;
        PortOutcome port;
        Verdict verdict;
        std::string detail;
    };
    // The cases weigh silent flows against what chance would leave after three lost tracers. At 25
    // % loss that is 400 * 0.25^3, about 6 flows, and 100 are silent. At 5 % it is 0.05 flows
    // against 6, and at 1 % it is 0.0004 against 1, so even a single flow counts there. With no
    // flow answered, the port is dropped and not partly blocked.
    const std::vector<Case> cases = {
        // A quarter of the flows silent, so about a quarter of the tracers lost.
        {"a quarter of the flows refused for good", with_flows(25, 400, 300, 100), Verdict::PartlyBlocked,
         "partly blocked: 100 of 400 flows never answered"},
        {"a few silent flows beyond what 5 % loss leaves so", with_flows(5, 400, 394, 6), Verdict::PartlyBlocked,
         "partly blocked: 6 of 400 flows never answered"},
        // At 50 % loss one flow in eight stays silent through three tracers by chance.
        {"heavy loss leaves as many silent flows as chance does", with_flows(50, 400, 350, 50), Verdict::Lossy,
         "lossy: 50.0% lost"},
        {"flows silent only through a tracer or two are no sign", with_flows(25, 400, 300, 0), Verdict::Lossy,
         "lossy: 25.0% lost"},
        // At 5 % loss one of 400 flows stays silent through three tracers one time in twenty.
        {"one silent flow can be chance", with_flows(5, 400, 399, 1), Verdict::Lossy, "lossy: 5.0% lost"},
        {"one silent flow at 1 % loss is not", with_flows(1, 400, 399, 1), Verdict::PartlyBlocked,
         "partly blocked: 1 of 400 flows never answered"},
        {"no flow answered: blocked, not partly", with_flows(100, 400, 0, 400), Verdict::Dropped, "dropped"},
        {"every flow answered, nothing lost", with_flows(0, 400, 400, 0), Verdict::Open, "open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_port(c.port), c.verdict);
        const std::string block = format_verdict_block(std::vector<PortOutcome>{c.port}, RttSummary{});
        // The leading spaces and the final line break tie the match to a complete line, so extra
        // text after the detail would fail. Searching is used because the report also has a
        // heading and closing lines, and the whole text is printed on failure.
        EXPECT_NE(block.find("  6000 " + c.detail + "\n"), std::string::npos) << block;
    }
    EXPECT_EQ(to_string(Verdict::PartlyBlocked), "partly blocked");
}

TEST(verdicts, the_block_ends_with_the_flows_of_all_ports) {
    // The closing line adds up the records: 400 + 400 attempted, 300 + 400 answered, 100 + 0
    // silent. Both records carry port 6000, which does not matter here because only the end of the
    // text is compared.
    const std::vector<PortOutcome> ports = {with_flows(25, 400, 300, 100), with_flows(0, 400, 400, 0)};
    const std::string block = format_verdict_block(ports, RttSummary{});
    EXPECT_TRUE(block.ends_with("Round trip: no replies\nFlows: 800 attempted, 700 answered, 100 never answered\n"))
        << block;
}

TEST(verdicts, flow_loss_limit_counts_flows_outside_the_blocked_list) {
    PortOutcome partly = with_flows(25, 400, 300, 100);
    // `with_flows` makes each record port 6000; without numbers of their own, the blocked list
    // could not leave out just one of them.
    partly.port = 6001;
    PortOutcome blocked = with_flows(100, 400, 0, 400);
    blocked.port = 6002;
    const std::vector<PortOutcome> ports = {with_flows(0, 400, 400, 0), partly, blocked};
    struct Case {
        const char* name;
        double limit;
        std::vector<std::uint16_t> blocked;
        std::vector<std::string> failures;
    };
    // The limit is inclusive: 100 of 800 is exactly 12.5 % and passes. With port 6002 counted
    // again the sum is 500 of 1200, or 41.67%. The limit is printed as briefly as possible, the
    // measured share with two decimals.
    const std::vector<Case> cases = {
        {"blocked port left out, 100 of 800 is 12.5 %", 12.5, {6002}, {}},
        {"over the limit", 10, {6002},
         {"Expected at most 10% of flows never answered, measured 12.50% (100 of 800 flows)"}},
        {"the blocked port counts when not listed", 40, {},
         {"Expected at most 40% of flows never answered, measured 41.67% (500 of 1200 flows)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_expectations(ports, Expectations{std::nullopt, c.blocked, {}, c.limit, {}}), c.failures);
    }
    // A limit that nothing can be measured against is a failure, not a pass with 0 of 0 flows.
    EXPECT_EQ(check_expectations(std::vector<PortOutcome>{open_port(6000)}, Expectations{std::nullopt, {}, {}, 1.0, {}}),
              (std::vector<std::string>{"Expected at most 1% of flows never answered, but no flow was attempted"}));
}

TEST(verdicts, expectations_when_nothing_was_probed) {
    // Without records there is no range to compare with, so the messages give that as the reason
    // instead of calling the ports outside a range.
    EXPECT_EQ(check_expectations({}, Expectations{std::nullopt, {6000}, {7000, 7001}, std::nullopt, {}}),
              (std::vector<std::string>{"Expected port 6000 blocked, but no port was probed",
                                        "Expected ports 7000-7001 open, but no port was probed"}));
}

TEST(verdicts, loss_limit_counts_tracers_after_the_first_walk_outside_the_blocked_list) {
    // 6000 loses 10 of 1000 after its first walk (and more before), 6001
    // refuses all 1000, 6002 was probed in first walks only.
    PortOutcome a = settled(6000, 990, 10, 0);
    // These losses go into the total only, not into `lost_after_first`, so the measured loss has
    // to stay at 10 of 1000.
    a.lost += 500;
    const PortOutcome b = settled(6001, 0, 0, 1000);
    // This port has answers but nothing settled after the first walks, so it adds neither to the
    // lost tracers nor to the total.
    PortOutcome c;
    c.port = 6002;
    c.sent = c.rcvd = 3;
    const std::vector<PortOutcome> ports{a, b, c};

    PortOutcome tiny = settled(6000, 999'999, 1, 0);
    PortOutcome all_lost = settled(6000, 0, 50, 0);

    struct Case {
        const char* name;
        std::vector<PortOutcome> ports;
        double limit;
        std::vector<std::uint16_t> blocked;
        std::vector<std::string> failures;
    };
    // The first case adds 10 lost and 1000 refused of 2000, which is 50.50%. With 6001 left out it
    // is 10 of 1000, exactly the 1% allowed. 1 of 1000000 is above a limit of 0 and reads <0.01%,
    // not 0.00%. In the last case 6000 fails its blocked expectation, yet its tracers are still
    // left out, so no tracer remains to measure.
    const Case cases[] = {
        {"refused tracers count as lost", ports, 1, {}, {"Expected at most 1% loss, measured 50.50% (1010 of 2000 tracers)"}},
        {"a blocked port's tracers are left out", ports, 1, {6001}, {}},
        {"above the limit without the blocked port",
         ports,
         0.5,
         {6001},
         {"Expected at most 0.5% loss, measured 1.00% (10 of 1000 tracers)"}},
        {"a tiny share above zero", {tiny}, 0, {}, {"Expected at most 0% loss, measured <0.01% (1 of 1000000 tracers)"}},
        {"everything lost is at most 100%", {all_lost}, 100, {}, {}},
        {"no tracer after the first walks",
         {c},
         5,
         {},
         {"Expected at most 5% loss, but no tracer settled after the sessions' first walks"}},
        {"a blocked list that fails and a loss limit",
         ports,
         0.5,
         {6000, 6001},
         {"Expected port 6000 blocked, measured lossy (1.0% lost)",
          "Expected at most 0.5% loss, but no tracer settled after the sessions' first walks"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(check_expectations(k.ports, Expectations{k.limit, k.blocked, {}, std::nullopt, {}}), k.failures);
    }
}

}  // namespace
}  // namespace brindel

namespace brindel {
namespace {

TEST(verdicts, expectations_per_verdict_name_the_icmp_kind_where_it_matters) {
    const std::vector<PortOutcome> ports{
        open_port(6000), dropped_port(6001), rejected_port(6002, v4_detail(13, {192, 0, 2, 1})),
        rejected_port(6003, v4_detail(3, {192, 0, 2, 1})), dropped_port(6004)};
    Expectations e;
    // An expectation with a kind asks for that ICMP report: 6002 has code 13 and passes, 6003 has
    // code 3 and fails. Without a kind any rejection would do. Port 6004 appears twice, and the
    // entries are judged separately, so it passes as dropped and fails as rejected.
    e.verdicts = {VerdictExpectation{Verdict::Dropped, std::nullopt, {6001, 6004}},
                  VerdictExpectation{Verdict::Rejected, IcmpKind::AdminProhibited, {6002, 6003}},
                  VerdictExpectation{Verdict::Rejected, std::nullopt, {6004}},
                  VerdictExpectation{Verdict::Open, std::nullopt, {6000, 6020}}};
    EXPECT_EQ(check_expectations(ports, e),
              (std::vector<std::string>{
                  "Expected port 6003 rejected (administratively prohibited), measured rejected (port unreachable from "
                  "192.0.2.1)",
                  "Expected port 6004 rejected, measured dropped",
                  "Expected port 6020 open, but it is outside the bouncer's range 6000-6004"}));
    // Ports expected dropped or rejected lose by design, as blocked ones do.
    e.verdicts.pop_back();
    // Removing the last entry takes away the failure for 6020. Ports 6001 to 6004 are left out of
    // the loss, and 6000 lost nothing, so even a limit of zero adds no failure: only those for
    // 6003 and 6004 remain.
    e.max_loss_percent = 0.0;
    EXPECT_EQ(check_expectations(ports, e).size(), 2u);
}

TEST(verdicts, expected_ports_outside_the_probed_range_are_found_before_the_run) {
    Expectations e;
    e.open = {6000, 7000};
    e.blocked = {5999};
    e.verdicts = {VerdictExpectation{Verdict::Rejected, IcmpKind::AdminProhibited, {6030, 6031, 6032}}};
    // Both ends belong to the range, so 6030 is accepted and 6031 is not. The messages follow a
    // fixed order of blocked, open, then the verdict entries, whatever order the fields were
    // filled in.
    EXPECT_EQ(check_expected_ports(e, 6000, 6030),
              (std::vector<std::string>{
                  "Expected port 5999 blocked, but it is outside the bouncer's range 6000-6030",
                  "Expected port 7000 open, but it is outside the bouncer's range 6000-6030",
                  "Expected ports 6031-6032 rejected (administratively prohibited), but they are outside the "
                  "bouncer's range 6000-6030"}));
    // Widening the range to exactly the lowest and highest expected port clears the list, which
    // confirms that both bounds are inclusive.
    EXPECT_TRUE(check_expected_ports(e, 5999, 7000).empty());
}

}  // namespace
}  // namespace brindel
