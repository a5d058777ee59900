/*
 * Checks that a walker summary written as JSON text reads back with the values it was written
 * from, and that damaged text is refused with a message naming the place. The tests format a
 * fixture, sometimes edit the text, and hand it to the reader. Text without its later fields is
 * still accepted, but marked as not exact, which is the mark that separates summaries fit for
 * reading from those fit for an exact merge.
 */
#include "report/summary_reader.hpp"

#include <string>

#include <gtest/gtest.h>

#include "stats/outcome_counts.hpp"
#include "summary_fixtures.hpp"

namespace brindel {
namespace {

// The platform's host name, lab-walker, differs from the fixture's host id, walker-1, so a test
// can tell which of the two the reader used.
WalkerSummary with_platform() {
    WalkerSummary s = test::walker_fixture();
    s.run.platform = Platform{"io_uring", 8, "6.1.0-18-amd64", "lab-walker"};
    return s;
}

TEST(summary_reader, a_written_summary_reads_back_whole) {
    const WalkerSummary written = with_platform();
    Result<StoredSummary> read = read_walker_summary(format_walker_summary(written), "walker.json");
    ASSERT_TRUE(read) << read.error();
    const StoredSummary& stored = read.value();
    const WalkerSummary& s = stored.summary;
    EXPECT_TRUE(stored.exact);
    EXPECT_EQ(stored.name, "walker.json");
    EXPECT_EQ(s.run.version, "2.2.0");
    EXPECT_EQ(s.run.started, written.run.started);
    EXPECT_EQ(s.run.ended, written.run.ended - std::chrono::microseconds(400));  // milliseconds are kept
    ASSERT_EQ(s.run.settings.size(), written.run.settings.size());
    EXPECT_EQ(s.run.settings[4].key, "max_loss");
    EXPECT_EQ(s.run.settings[4].value, SettingValue(0.1));
    EXPECT_EQ(s.run.settings[5].value, SettingValue(std::vector<std::string>{"6001", "6002"}));
    // The walk over the field table brings a newly added field under test without a change here.
    // Fields with no place in the summary are skipped, since the text cannot give them back.
    // local_drops is written from the summary's own member but read into the totals, hence the
    // different source for its expected value.
    for (const WalkerField& f : walker_fields) {
        if (f.summary == SummaryPlace::None) continue;
        SCOPED_TRACE(std::string(f.name));
        EXPECT_EQ(s.totals.*f.number, f.name == "local_drops" ? written.local_drops : written.totals.*f.number);
    }
    EXPECT_EQ(s.rtt, written.rtt);
    // The sizes must match before the loop, which uses one index for the read ports, the written
    // ports and the verdicts.
    ASSERT_EQ(s.ports.size(), written.ports.size());
    for (std::size_t i = 0; i < s.ports.size(); ++i) {
        SCOPED_TRACE(written.ports[i].port);
        const PortOutcome& a = s.ports[i];
        const PortOutcome& b = written.ports[i];
        EXPECT_EQ(a.port, b.port);
        for (const OutcomeCount& c : outcome_counts) EXPECT_EQ(a.*c.count, b.*c.count) << c.name;
        // The summary shows an ICMP report only for ports with refused tracers.
        EXPECT_EQ(a.icmp, b.unreachable > 0 ? b.icmp : std::nullopt);
        // Verdicts are kept beside the ports under the same index, and must be the ones the
        // written counts lead to.
        EXPECT_EQ(stored.verdicts[i], classify_port(b));
    }
    EXPECT_EQ(s.expectation_failures, written.expectation_failures);
    EXPECT_EQ(s.run.platform->engine, "io_uring");
    EXPECT_EQ(s.run.platform->worker_threads, 8u);
    EXPECT_EQ(s.extension_version, std::optional<std::uint8_t>(1));
    EXPECT_EQ(s.host_id, "walker-1");
    EXPECT_EQ(s.rtt_histogram, written.rtt_histogram);
    EXPECT_EQ(s.rtt_histogram.count(), 7u);
}

// With translation a port has two numbers, 8000 on the walker's side and 6000 on the bouncer's,
// and both must survive the round trip.
TEST(summary_reader, a_translated_run_keeps_its_bouncer_ports) {
    WalkerSummary written = test::translated_walker_fixture();
    written.run.platform = Platform{"epoll", 1, "6.1", "h"};
    Result<StoredSummary> read = read_walker_summary(format_walker_summary(written), "t.json");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read.value().summary.ports[0].port, 8000);
    EXPECT_EQ(read.value().summary.ports[0].bouncer_port, std::optional<std::uint16_t>(6000));
}

TEST(summary_reader, a_summary_of_an_earlier_version_reads_but_is_not_exact) {
    std::string text = format_walker_summary(with_platform());
    const std::size_t at = text.find(R"(,"host_id")");
    // Without this stop a missing key would give npos, the cut would keep the whole text, and the
    // test would no longer try a shortened summary.
    ASSERT_NE(at, std::string::npos);
    text = text.substr(0, at) + "}\n";
    Result<StoredSummary> read = read_walker_summary(text, "old.json");
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read.value().exact);
    EXPECT_EQ(read.value().summary.host_id, "lab-walker");  // the host name stands in
}

TEST(summary_reader, what_is_wrong_with_a_summary_is_named) {
    const std::string good = format_walker_summary(with_platform());
    // Each call edits a fresh copy of the good text, and only the first match, which is why the
    // changed verdict is reported for ports[0]. If the text sought is absent, replace throws
    // std::out_of_range, so a change of format cannot leave a case testing an unedited summary.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        const char* message;
    };
    // Each edit breaks one thing, so the message can be matched in full. The first text is 8 bytes
    // long and ends where a value should start, hence byte 8. Port 5000 is a valid number but
    // falls below the port before it. Buckets are written as [index, count] pairs, so [1,2] cut to
    // [1] has lost its count.
    const Case cases[] = {
        {"{\"role\":", "Summary s.json: not JSON (Invalid value. at byte 8)"},
        {"[1]", "Summary s.json: not a JSON object"},
        {replaced(R"("role":"walker")", R"("role":"bouncer")"), "Summary s.json: written by a bouncer, not a walker"},
        {replaced(R"("pkts_sent":1000)", R"("pkts_sent":-1)"), "Summary s.json: totals.pkts_sent is not a count"},
        {replaced(R"("verdict":"open")", R"("verdict":"closed")"), "Summary s.json: ports[0].verdict is not a verdict"},
        {replaced(R"({"port":6001,)", R"({"port":5000,)"), "Summary s.json: ports[1].port does not ascend"},
        {replaced(R"("from":"192.0.2.1")", R"("from":"nowhere")"),
         "Summary s.json: ports[2].icmp.from is not a numeric address"},
        {replaced(R"("started":)", R"("begun":)"), "Summary s.json: started is missing"},
        {replaced(R"("buckets":[[1,2])", R"("buckets":[[1])"),
         "Summary s.json: rtt_histogram.buckets holds something other than [index, count] pairs"},
        {replaced(R"("sub_buckets":64)", R"("sub_buckets":8)"),
         "Summary s.json: rtt_histogram has another bucket layout than this version's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Result<StoredSummary> read = read_walker_summary(c.text, "s.json");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.message);
    }
    // Loading from a path adds the failure to open the file, which is reported with the path and
    // the system's own error text.
    Result<StoredSummary> missing = load_walker_summary("/nonexistent/s.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read summary /nonexistent/s.json: No such file or directory");
}

TEST(summary_reader, times_read_back_as_written) {
    // The final Z is required, and a day the calendar lacks is refused, not carried over: 30
    // February 2025 must not turn into 2 March.
    EXPECT_EQ(parse_summary_time("2025-01-31T13:05:09.042Z"), test::fixture_time());
    EXPECT_EQ(parse_summary_time("2025-01-31T13:05:09.042"), std::nullopt);
    EXPECT_EQ(parse_summary_time("2025-02-30T13:05:09.042Z"), std::nullopt);
}

}  // namespace
}  // namespace brindel
