/*
 * Checks that summaries of several walkers of one run combine into the summary a single walker
 * would have given, and that summaries which do not belong together are refused with an exact
 * message. Inputs are built in memory by host(), then passed through stored(), which formats them
 * to JSON text and reads them back, so a merge here works on what the reader recovers from text.
 * The last test covers the step that turns recorded settings back into checks, which lets
 * expectations be judged again on merged counts.
 */
#include "report/summary_merge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stats/outcome_counts.hpp"
#include "summary_fixtures.hpp"

namespace brindel {
namespace {

// A walker summary of ports 7015-7016 as one host of a run saw them.
// Port 7015 answered every flow; port 7016 answered this host's flows
// (`answered` true) or none of them, as behind a limit on the flows a
// firewall keeps: every host alone sees an open or a dropped port.
WalkerSummary host(const std::string& id, bool answered, std::vector<std::uint64_t> buckets) {
    // The counts are chosen to agree with each other: 400 tracers over 40 flows leave 360 once the
    // first of each flow is taken off, and sent equals rcvd plus lost on both ports. Change one
    // number and its partners must change too.
    WalkerSummary s;
    s.run.version = "2.3.0";
    s.run.started = test::fixture_time();
    s.run.ended = test::fixture_time(std::chrono::seconds(20));
    s.run.settings = {{"num_sessions", std::uint64_t{40}}, {"max_loss", nullptr},
                      {"expect_open", std::vector<std::string>{"7015-7016"}}};
    s.run.platform = Platform{"epoll", 2, "6.1", "lab"};
    s.host_id = id;
    s.extension_version = 1;
    PortOutcome open;
    open.port = 7015;
    open.sent = open.rcvd = 400;
    open.settled_after_first = 360;
    open.flows_attempted = open.flows_answered = 40;
    PortOutcome limited;
    limited.port = 7016;
    limited.sent = 400;
    limited.flows_attempted = 40;
    if (answered) {
        limited.rcvd = 400;
        limited.settled_after_first = 360;
        limited.flows_answered = 40;
    } else {
        limited.lost = 400;
        limited.settled_after_first = limited.lost_after_first = 360;
        limited.flows_unanswered_repeatedly = 40;
    }
    s.ports = {open, limited};
    // Totals are summed from the ports so that they cannot drift from them. With `answered` false
    // they come to 800 sent, 400 received, 400 lost and 40 of 80 flows answered, which leaves 40
    // never answered.
    for (const PortOutcome& p : s.ports) {
        s.totals.pkts_sent += p.sent;
        s.totals.pkts_rcvd += p.rcvd;
        s.totals.pkts_lost += p.lost;
        s.totals.flows_attempted += p.flows_attempted;
        s.totals.flows_answered += p.flows_answered;
    }
    s.totals.flows_never_answered = s.totals.flows_attempted - s.totals.flows_answered;
    // Local drops are held both in the summary and in its totals, so both get the same value; two
    // hosts then merge to 2.
    s.local_drops = s.totals.local_drops = 1;
    s.rtt_histogram = *RttHistogram::Snapshot::from_buckets(std::move(buckets), 0, 1'000'000'000);
    return s;
}

StoredSummary stored(const WalkerSummary& s, const std::string& name) {
    // The check is an EXPECT because a gtest ASSERT returns without a value, which a function with
    // a result cannot do.
    Result<StoredSummary> r = read_walker_summary(format_walker_summary(s), name);
    EXPECT_TRUE(r) << r.error();
    return r.value();
}

TEST(summary_merge, the_merge_judges_what_no_single_host_can) {
    const std::vector<StoredSummary> in{stored(host("a", true, {0, 400, 400}), "a.json"),
                                        stored(host("b", false, {0, 0, 400}), "b.json")};
    // Each host alone reaches a clear verdict on port 7016, and the two contradict each other.
    // Only the summed counts, 40 of 80 flows unanswered, show a partly blocked port.
    EXPECT_EQ(classify_port(in[0].summary.ports[1]), Verdict::Open);
    EXPECT_EQ(classify_port(in[1].summary.ports[1]), Verdict::Dropped);
    Result<MergedRun> merged = merge_summaries(in);
    ASSERT_TRUE(merged) << merged.error();
    const WalkerSummary& m = merged.value().summary;
    EXPECT_EQ(merged.value().walkers, 2u);
    EXPECT_EQ(m.totals.pkts_sent, 1600u);
    EXPECT_EQ(m.totals.pkts_rcvd, 1200u);
    EXPECT_EQ(m.totals.pkts_lost, 400u);
    EXPECT_EQ(m.totals.flows_never_answered, 40u);
    EXPECT_EQ(m.local_drops, 2u);
    // host() fills in no round-trip figures, only buckets, so this count has to agree with the
    // merged buckets. They add index by index: {0, 400, 400} and {0, 0, 400} give {0, 400, 800},
    // 1200 in all.
    EXPECT_EQ(m.rtt.count, 1200u);
    EXPECT_EQ(m.rtt_histogram.buckets(), (std::vector<std::uint64_t>{0, 400, 800}));
    EXPECT_EQ(m.ports[1].flows_unanswered_repeatedly, 40u);
    const std::string block = format_verdict_block(m.ports, m.rtt);
    // Only the part before the round-trip line is compared here. If that line were gone, find
    // would give npos, the whole block would be compared and the check would fail.
    EXPECT_EQ(block.substr(0, block.find("Round trip")),
              "Verdicts for 2 ports (7015-7016):\n"
              "  7015 open\n"
              "  7016 partly blocked: 40 of 80 flows never answered\n");
    EXPECT_NE(block.find("(1200 tracers)\nFlows: 160 attempted, 120 answered, 40 never answered\n"), std::string::npos)
        << block;
    // Neither host carries a failure of its own, so this one arises in the merge, from the
    // expect_open setting held against the merged verdicts. Port 7015 is open and adds no message.
    EXPECT_EQ(m.expectation_failures,
              (std::vector<std::string>{
                  "Expected port 7016 open, measured partly blocked (40 of 80 flows never answered)"}));
    EXPECT_EQ(m.merged_hosts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.host_id, "merged");
    // Sessions and worker threads are per host and therefore add up: 40 + 40 and 2 + 2. The index
    // relies on num_sessions being the first setting in host().
    EXPECT_EQ(m.run.settings[0].value, SettingValue(std::uint64_t{80}));
    EXPECT_EQ(m.run.platform->worker_threads, 4u);
}

// Merging must not depend on grouping: (a + b) + c has to equal a + b + c. The bucket lists differ
// in length on purpose, so shorter ones must count as zero beyond their end: {0, 1}, {0, 0, 1} and
// {1} sum to one in each of three buckets.
TEST(summary_merge, a_merged_summary_merges_again_as_its_walkers_would) {
    const std::vector<StoredSummary> ab{stored(host("a", true, {0, 1}), "a.json"),
                                        stored(host("b", false, {0, 0, 1}), "b.json")};
    Result<MergedRun> first = merge_summaries(ab);
    ASSERT_TRUE(first) << first.error();
    const std::vector<StoredSummary> again{stored(first.value().summary, "ab.json"),
                                           stored(host("c", true, {1}), "c.json")};
    Result<MergedRun> all = merge_summaries(again);
    ASSERT_TRUE(all) << all.error();
    const std::vector<StoredSummary> abc{ab[0], ab[1], stored(host("c", true, {1}), "c.json")};
    Result<MergedRun> direct = merge_summaries(abc);
    ASSERT_TRUE(direct) << direct.error();
    // Comparing the formatted text covers whatever a summary writes, without naming fields. The
    // walker count is 3 although only two summaries went in, because a merged summary counts for
    // the walkers behind it.
    EXPECT_EQ(format_walker_summary(all.value().summary), format_walker_summary(direct.value().summary));
    EXPECT_EQ(all.value().walkers, 3u);
}

TEST(summary_merge, summaries_of_other_runs_are_refused) {
    const StoredSummary a = stored(host("a", true, {1}), "a.json");
    WalkerSummary wider = host("b", true, {1});
    // Port 7017 is a copy of 7016 under a new number, which keeps the ports ascending as the
    // reader demands.
    wider.ports.push_back(wider.ports.back());
    wider.ports.back().port = 7017;
    WalkerSummary plain = host("c", true, {1});
    plain.extension_version.reset();
    WalkerSummary old = host("d", true, {1});
    std::string old_text = format_walker_summary(old);
    // Cutting from host_id to the end and closing the object again leaves a summary that still
    // reads but lacks what an exact merge needs. Were the key not found, the extra brace would
    // spoil the JSON and the assertion below would stop the test.
    old_text = old_text.substr(0, old_text.find(R"(,"host_id")")) + "}";
    Result<StoredSummary> old_stored = read_walker_summary(old_text, "d.json");
    ASSERT_TRUE(old_stored);
    struct Case {
        std::vector<StoredSummary> in;
        const char* message;
    };
    // The order of the two inputs shows in the messages, which name the first summary before the
    // second. In the host id case the counts differ as well, yet the equal id alone decides, and
    // an empty list is an error, not an empty result.
    const Case cases[] = {
        {{a, stored(wider, "b.json")},
         "Summaries a.json and b.json cover different port ranges (7015-7016 and 7015-7017): merge only the walkers "
         "of one run"},
        {{a, stored(plain, "c.json")},
         "Summaries a.json and c.json were walked in different wire forms (extension version 1 and the plain wire): "
         "merge only the walkers of one run"},
        {{a, stored(host("a", false, {1}), "a2.json")},
         "Summaries a.json and a2.json come from the same host id a: give each walker its own --host-id, and merge "
         "each summary once"},
        {{a, old_stored.value()},
         "Summary d.json lacks the round-trip buckets and per-port counts an exact merge needs (written by brindel "
         "2.3.0); merge summaries of walkers of this version"},
        {{}, "No summary to merge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Result<MergedRun> merged = merge_summaries(c.in);
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error(), c.message);
    }
}

TEST(summary_merge, the_settings_give_the_checks_back) {
    const std::vector<Setting> settings{{"max_loss", 0.5},
                                        {"expect_blocked", std::vector<std::string>{"6003,6007-6008"}},
                                        {"expect", std::vector<std::string>{"rejected:admin-prohibited=6030-6031"}},
                                        {"expect_flows", std::uint64_t{500}}};
    // Port lists expand to single ports, so "6003,6007-6008" becomes three entries, while one
    // expected verdict stays one entry even though it spans 6030-6031. The loss limit is taken as
    // a percentage unchanged.
    Result<RunChecks> c = checks_from_settings(settings);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c.value().expected.max_loss_percent, 0.5);
    EXPECT_EQ(c.value().expected.blocked, (std::vector<std::uint16_t>{6003, 6007, 6008}));
    ASSERT_EQ(c.value().expected.verdicts.size(), 1u);
    EXPECT_EQ(c.value().expected.verdicts[0].icmp, IcmpKind::AdminProhibited);
    EXPECT_EQ(c.value().expect_flows, 500u);
    EXPECT_FALSE(checks_from_settings(std::vector<Setting>{{"expect", std::vector<std::string>{"closed=1"}}}));
}

}  // namespace
}  // namespace brindel
