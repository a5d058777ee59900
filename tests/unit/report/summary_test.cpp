/*
 * Pins the JSON text of the walker's and the bouncer's summaries, and how such text reaches a
 * file. The formatting tests take a fixture or a bare summary, change a few fields, and compare
 * the whole text or a slice of it, so member order and number format count as much as the values.
 * The file tests get a temporary directory from their fixture class and pass text through
 * write_summary, in two of them after check_summary_path was asked about the same path. Both
 * functions return nullopt on success and the full message on failure, so errors too are compared
 * word for word.
 */
#include "report/summary.hpp"

#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "summary_fixtures.hpp"

namespace brindel {
namespace {

namespace fs = std::filesystem;

// The whole document is compared, so a member added, moved or written in another number format
// fails here. The figures add up across the ports: sent 200 + 200 + 150 + 440 + 10 = 1000, and of
// these 560 were received, 240 lost, 190 unreachable and 10 failed to send. Port 6004 shows that a
// failed send still counts as sent, while its verdict is "unused".
TEST(summary, walker_members_come_in_their_order) {
    // The line with the failure text needs the delimiter R"x( because "tracers)" is followed by a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(format_walker_summary(test::walker_fixture()),
              R"({"role":"walker","version":"2.2.0","started":"2025-01-31T13:05:09.042Z",)"
              R"("ended":"2025-01-31T13:06:09.542Z","duration_s":60.5,)"
              R"("settings":{"target":"127.0.0.1","sessions":50,"client_mode":"parallel","tag":null,"max_loss":0.1,)"
              R"("expect_blocked":["6001","6002"],"metrics_per_port":false},)"
              R"("totals":{"pkts_sent":1000,"pkts_rcvd":560,"pkts_lost":240,"send_error":10,"recv_error":1,)"
              R"("icmp_unreachable":190,"flows_attempted":250,"flows_answered":145,"flows_never_answered":105},)"
              R"("local_drops":3,)"
              R"("rtt_us":{"p50":80.4,"p90":120.0,"p99":310.0,"p999":990.0,"max":1204.999,"count":560},)"
              R"("ports":[)"
              R"({"port":6000,"sent":200,"rcvd":200,"lost":0,"unreachable":0,"verdict":"open",)"
              R"("rtt_us":{"p50":75.0,"p99":250.0,"max":1204.999,"count":200})"
              R"(,"flows_attempted":50,"flows_answered":50,"flows_never_answered":0,"send_error":0,"settled_after_first":150,"lost_after_first":0,"unreachable_after_first":0,"flows_unanswered_repeatedly":0},)"
              R"({"port":6001,"sent":200,"rcvd":0,"lost":200,"unreachable":0,"verdict":"dropped",)"
              R"("rtt_us":{"p50":0.0,"p99":0.0,"max":0.0,"count":0},"flows_attempted":0,"flows_answered":0,"flows_never_answered":0,)"
              R"("direction":{"where":"reply path","bouncer_received":200,"bouncer_local_drops":0},"send_error":0,"settled_after_first":150,"lost_after_first":150,"unreachable_after_first":0,"flows_unanswered_repeatedly":0},)"
              R"({"port":6002,"sent":150,"rcvd":0,"lost":0,"unreachable":150,"verdict":"rejected",)"
              R"("rtt_us":{"p50":0.0,"p99":0.0,"max":0.0,"count":0},)"
              R"("icmp":{"type":3,"code":13,"kind":"administratively prohibited","from":"192.0.2.1"},"flows_attempted":0,"flows_answered":0,"flows_never_answered":0,)"
              R"("direction":{"where":"direction unknown","bouncer_received":null,"bouncer_local_drops":null},"send_error":0,"settled_after_first":100,"lost_after_first":0,"unreachable_after_first":100,"flows_unanswered_repeatedly":0},)"
              R"({"port":6003,"sent":440,"rcvd":360,"lost":40,"unreachable":40,"verdict":"lossy",)"
              R"("rtt_us":{"p50":81.0,"p99":300.5,"max":400.0,"count":360},)"
              R"("icmp":{"type":1,"code":4,"kind":"port unreachable","from":"2001:db8::1"},)"
              R"("flows_attempted":50,"flows_answered":45,"flows_never_answered":5,)"
              R"("direction":{"where":"request path and reply path","bouncer_received":380,)"
              R"("bouncer_local_drops":3},"send_error":0,"settled_after_first":400,"lost_after_first":40,"unreachable_after_first":10,"flows_unanswered_repeatedly":1},)"
              R"({"port":6004,"sent":10,"rcvd":0,"lost":0,"unreachable":0,"verdict":"unused",)"
              R"("rtt_us":{"p50":0.0,"p99":0.0,"max":0.0,"count":0},"flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"send_error":10,"settled_after_first":0,"lost_after_first":0,"unreachable_after_first":0,"flows_unanswered_repeatedly":0}],)"
              R"("expectations":{"passed":false,)"
              R"x("failures":["Expected at most 0.1% loss, measured 6.25% (50 of 800 tracers)"]},)x"
              R"("extension_version":1,)"
              R"("nat_check":{"nat":true,"external_addresses":["198.51.100.1"],"ports_preserved":false,)"
              R"("mapping":"address-and-port-dependent","sockets":2,"ports":[6000,6004],"requests":5,"replies":3,)"
              R"("observations":[{"socket":0,"local":"192.0.2.2:40000","port":6000,"seen":"198.51.100.1:1029"},)"
              R"({"socket":0,"local":"192.0.2.2:40000","port":6004,"seen":"198.51.100.1:1030"},)"
              R"({"socket":1,"local":"192.0.2.2:40001","port":6000,"seen":"198.51.100.1:1031"}]},)"
              R"("loss_direction":{"asked_through":6000,"queries":4,"replies":2},)"
              R"("host_id":"walker-1","rtt_histogram":{"sub_buckets":64,"floor_ns":1000,"ceiling_ns":1000000000,"sum_ns":12000,"buckets":[[1,2],[3,5]]}})"
              "\n");
}

// Behind a port translation `port` is the port walked at the target, as in
// the verdict lines; the bouncer's port follows every member shown before
// it, and only the counts added for merges come after it.
TEST(summary, a_translated_port_names_the_bouncers_port_after_the_shown_members) {
    // The fixture's target ports lie 2000 above the bouncer's: 8000 stands for 6000, 8002 for 6002
    // and 8004 for 6004. Only slices are compared, and the whole text is printed when one is not
    // found.
    const std::string text = format_walker_summary(test::translated_walker_fixture());
    EXPECT_NE(text.find(R"("metrics_per_port":false,"target_ports":"8000-8004"},)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"port":8000,"sent":200,"rcvd":200,"lost":0,"unreachable":0,"verdict":"open",)"
                        R"("rtt_us":{"p50":75.0,"p99":250.0,"max":1204.999,"count":200},)"
                        R"("flows_attempted":50,"flows_answered":50,"flows_never_answered":0,"bouncer_port":6000,"send_error":0,"settled_after_first":150,"lost_after_first":0,"unreachable_after_first":0,"flows_unanswered_repeatedly":0},)"),
              std::string::npos)
        << text;
    // Starts at the icmp member, so it also pins that bouncer_port comes after the flow counts on
    // a port that has an ICMP report.
    EXPECT_NE(text.find(R"("icmp":{"type":3,"code":13,"kind":"administratively prohibited","from":"192.0.2.1"},)"
                        R"("flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"bouncer_port":6002,"send_error":0,"settled_after_first":100,"lost_after_first":0,"unreachable_after_first":100,"flows_unanswered_repeatedly":0},)"),
              std::string::npos)
        << text;
    // The closing bracket ties this slice to the last port of the list.
    EXPECT_NE(text.find(R"("count":0},"flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"bouncer_port":6004,"send_error":10,"settled_after_first":0,"lost_after_first":0,"unreachable_after_first":0,"flows_unanswered_repeatedly":0}])"), std::string::npos) << text;
}

TEST(summary, the_flow_checks_close_the_walker_document) {
    WalkerSummary s = test::walker_fixture();
    // Copied before the flow checks are added, so that the second half can start again from a
    // summary that has none.
    const WalkerSummary without = s;
    test::add_flow_checks(s);
    const std::string text = format_walker_summary(s);
    // The tail starts at the comma before "filtering" and runs to the final newline, so nothing
    // may come between the flow checks and host_id. resolution_s is a figure of its own and not
    // the width of the bracket: 12.003 - 11.973 is 0.03, while 0.12 is shown.
    const std::string expected =
        R"(,"filtering":{"behaviour":"address-and-port-dependent","sent_to":6000,"reply_port":6001,)"
        R"("same_port_reply":true,"other_port_reply":false,"requests":4,"replies":1},)"
        R"("state_timeout":{"unreplied":{"kept_s":16.0,"gone_s":null,"resolution_s":null,"flows":1,"contradicted":0},)"
        R"("established":{"kept_s":11.973,"gone_s":12.003,"resolution_s":0.12,"flows":3,"contradicted":1},)"
        R"("longest_s":16.0,"rounds":2,"round_trip_us":1250.0,"void_flows":1,"cut_short":false},)"
        R"("host_id":"walker-1","rtt_histogram":{"sub_buckets":64,"floor_ns":1000,"ceiling_ns":1000000000,"sum_ns":12000,"buckets":[[1,2],[3,5]]}})"
        "\n";
    // The sizes are unsigned: with a shorter text the subtraction below would wrap round and
    // substr would throw, so the test stops here instead.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    // A kind that no flow measured has no bracket at all.
    StateTimeout measured = test::state_timeout_fixture();
    measured.of(FlowKind::Unreplied) = StateBracket();
    FilteringCheck filtering = test::filtering_fixture();
    // Port 0 stands for no reply port, and is written as null, not as 0.
    filtering.reply_port = 0;
    // Drops the checks added above; without this the second call would work on a summary that has
    // them already.
    s = without;
    test::add_flow_checks(s, filtering, measured);
    const std::string bare = format_walker_summary(s);
    EXPECT_NE(bare.find(R"("unreplied":{"kept_s":null,"gone_s":null,"resolution_s":null,"flows":0,"contradicted":0})"),
              std::string::npos)
        << bare;
    EXPECT_NE(bare.find(R"("reply_port":null,)"), std::string::npos) << bare;
}

// Here too the sums hold across the ports: 100 + 105 + 104 = 309 received, of which 300 were sent
// back, 5 had an invalid key and 4 did not decode. The tag holds quotes, so the text also shows
// that they are escaped.
TEST(summary, bouncer_members_come_in_their_order) {
    EXPECT_EQ(format_bouncer_summary(test::bouncer_fixture()),
              R"({"role":"bouncer","version":"2.2.0","started":"2025-01-31T13:05:09.042Z",)"
              R"("ended":"2025-01-31T15:05:09.042Z","duration_s":7200.0,)"
              R"("settings":{"listen":"::","port":6000,"sessions":3,"tag":"lab \"1\""},)"
              R"("totals":{"pkts_rcvd":309,"pkts_sent":300,"invalid_key":5,"decode_error":4,"recv_error":2,)"
              R"("send_error":0,"loop_dropped":7,"held_refused":3},"local_drops":1,)"
              R"("ports":[{"port":6000,"rcvd":100,"sent":100,"invalid_key":0,"decode_error":0},)"
              R"({"port":6001,"rcvd":105,"sent":100,"invalid_key":5,"decode_error":0},)"
              R"({"port":6002,"rcvd":104,"sent":100,"invalid_key":0,"decode_error":4}]})"
              "\n");
}

// The walker summary's text from "settings" to just before "totals".
std::string settings_text(const WalkerSummary& s) {
    const std::string text = format_walker_summary(s);
    const std::size_t from = text.find(R"("settings":)");
    // The marker's leading comma stays out of the slice, which therefore ends with the closing
    // brace of the settings.
    const std::size_t to = text.find(R"(,"totals":)");
    // When a marker is missing the whole text is returned, so the failed comparison shows the
    // document, where substr from npos would only throw.
    return from == std::string::npos || to == std::string::npos ? text : text.substr(from, to - from);
}

TEST(summary, every_kind_of_setting_is_written) {
    WalkerSummary s;
    // Values are spelt with their exact types, since the type decides how a setting is written.
    // The largest uint64_t does not fit a signed 64-bit integer, so it shows that unsigned values
    // are not converted on the way.
    s.run.settings = {
        {"none", nullptr},
        {"yes", true},
        {"signed", std::int64_t{-3}},
        {"big", std::numeric_limits<std::uint64_t>::max()},
        {"share", 0.25},
        {"not_a_number", std::numeric_limits<double>::quiet_NaN()},
        {"endless", std::numeric_limits<double>::infinity()},
        {"escaped", std::string("a\"b\\c\nd\x01")},
        {"list", std::vector<std::string>{"6003", "6010-6019"}},
        {"empty_list", std::vector<std::string>{}},
    };
    EXPECT_EQ(settings_text(s),
              R"("settings":{"none":null,"yes":true,"signed":-3,"big":18446744073709551615,"share":0.25,)"
              R"("not_a_number":null,"endless":null,"escaped":"a\"b\\c\nd\u0001",)"
              R"("list":["6003","6010-6019"],"empty_list":[]})");
}

TEST(summary, bytes_that_are_not_utf8_become_replacement_characters) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string fffd = "\xef\xbf\xbd";
    // In these cases one replacement stands for each rejected byte, not for each bad sequence: the
    // three bytes of a surrogate give three. Sequences that are well formed by their bit pattern
    // only are rejected too, such as c0 af, which would decode to the slash 2f. The literal
    // "a\x80" "b" is split because b is a hex digit and would otherwise be taken into the escape.
    const Case cases[] = {
        {"plain", "lab 1", "lab 1"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
        {"stray continuation", "a\x80" "b", "a" + fffd + "b"},
        {"lone lead byte at the end", "a\xc3", "a" + fffd},
        {"overlong slash", "\xc0\xaf", fffd + fffd},
        {"overlong three bytes", "\xe0\x80\xaf", fffd + fffd + fffd},
        {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"byte ff", "\xff", fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalkerSummary s;
        s.run.settings = {{"tag", c.in}};
        // The quotes around the expected value belong to the JSON text, so a bad byte at the end,
        // as in "a\xc3", must not swallow the closing one.
        EXPECT_EQ(settings_text(s), R"("settings":{"tag":")" + c.out + R"("})");
    }
}

TEST(summary, times_are_utc_with_milliseconds) {
    using namespace std::chrono_literals;
    // The two offsets are added to the fixture's base time, 13:05:09.042 UTC on 31 January 2025.
    struct Case {
        std::chrono::nanoseconds started, ended;
        const char* text;
    };
    // Points in time are cut to the millisecond, but the duration is rounded and comes from the
    // full nanoseconds: 999,999 ns leaves both times at .042 and still gives 0.001. In the second
    // case the end is 1 ns short of midnight and stays at 23:59:59.999, while 39290.999999999 s
    // becomes 39291.0. An end before the start, as after a clock step, gives a duration of 0.0
    // with both times shown as they are.
    const Case cases[] = {
        {0ns, 999'999ns,
         R"("started":"2025-01-31T13:05:09.042Z","ended":"2025-01-31T13:05:09.042Z","duration_s":0.001)"},
        {-42ms, 10h + 54min + 50s + 957ms + 999'999ns,
         R"("started":"2025-01-31T13:05:09.000Z","ended":"2025-01-31T23:59:59.999Z","duration_s":39291.0)"},
        {0ns, 10h + 54min + 50s + 958ms,
         R"("started":"2025-01-31T13:05:09.042Z","ended":"2025-02-01T00:00:00.000Z","duration_s":39290.958)"},
        {1s, 0ns, R"("started":"2025-01-31T13:05:10.042Z","ended":"2025-01-31T13:05:09.042Z","duration_s":0.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WalkerSummary s;
        s.run.started = test::fixture_time(c.started);
        s.run.ended = test::fixture_time(c.ended);
        const std::string text = format_walker_summary(s);
        const std::size_t from = text.find(R"("started")");
        const std::size_t to = text.find(R"(,"settings")");
        // The length of the slice is computed from this position, so a missing marker stops the
        // test first.
        ASSERT_NE(to, std::string::npos);
        EXPECT_EQ(text.substr(from, to - from), c.text);
    }
}

// A run on the plain wire: of what the wire extension tells, only that it was off.
WalkerSummary plain_wire_fixture() {
    WalkerSummary s = test::walker_fixture();
    // An empty version is written as "extension_version":null; the member itself does not go away.
    s.extension_version.reset();
    // With these gone, nat_check and loss_direction no longer stand between extension_version and
    // host_id. The histogram and host_id remain, so they do not come from this list.
    s.members.clear();
    s.port_members.clear();
    return s;
}

TEST(summary, expectations_that_held_and_none_given) {
    WalkerSummary s = plain_wire_fixture();
    // A list that is present but empty means that expectations were given and all held. That
    // differs from no list at all, tried below, which leaves the member out.
    s.expectation_failures = std::vector<std::string>{};
    std::string text = format_walker_summary(s);
    EXPECT_EQ(text.substr(text.find(R"(,"expectations")")),
              R"(,"expectations":{"passed":true,"failures":[]},"extension_version":null,)"
              R"("host_id":"walker-1","rtt_histogram":{"sub_buckets":64,"floor_ns":1000,"ceiling_ns":1000000000,"sum_ns":12000,"buckets":[[1,2],[3,5]]}})" "\n");
    s.expectation_failures.reset();
    text = format_walker_summary(s);
    EXPECT_EQ(text.find("expectations"), std::string::npos);
    // Begins with the end of the last port, so that extension_version must follow the ports
    // directly once no expectations are given.
    const std::string end = R"(0}],"extension_version":null,)" R"("host_id":"walker-1","rtt_histogram":{"sub_buckets":64,"floor_ns":1000,"ceiling_ns":1000000000,"sum_ns":12000,"buckets":[[1,2],[3,5]]}})" "\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST(summary, icmp_is_shown_only_for_ports_with_refused_tracers) {
    WalkerSummary s;
    PortOutcome p;
    p.port = 6000;
    p.sent = p.rcvd = 4;
    p.icmp = IcmpDetail{3, 3, false, {192, 0, 2, 1}};  // an old report; nothing refused since
    s.ports = {p};
    EXPECT_EQ(format_walker_summary(s).find(R"("icmp":)"), std::string::npos);
    // The other counts stay as they were, so the unreachable count alone brings the ICMP report
    // into the text.
    p.unreachable = 1;
    // The list holds a copy of p, so the change has to be stored again.
    s.ports = {p};
    EXPECT_NE(format_walker_summary(s).find(R"("icmp":{"type":3,"code":3,"kind":"port unreachable","from":"192.0.2.1"})"),
              std::string::npos);
}

// A fresh directory under the system's temporary directory, removed at the end.
class summary_file : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the X's, hence the writable string. If it fails, the
    // fatal assertion keeps the test body from running and dir_ stays empty.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brindel-summary-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all removes symbolic links themselves and does not follow them, which matters for the
    // tests that plant some.
    void TearDown() override { fs::remove_all(dir_); }

    // Names only, without going into subdirectories. The set makes the comparison independent of
    // the directory's order, and a temporary file left behind shows up as an extra name.
    std::set<std::string> entries(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
    // Reads to the end of the file, which on a FIFO means until the writer closes it. A file that
    // cannot be opened gives an empty string.
    static std::string contents(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    fs::path dir_;
};

TEST_F(summary_file, a_new_summary_replaces_the_old_one_whole) {
    const fs::path file = dir_ / "summary.json";
    ASSERT_EQ(write_summary(file.string(), "{\"old\":1}\n"), std::nullopt);
    EXPECT_EQ(contents(file), "{\"old\":1}\n");
    const std::string text = format_bouncer_summary(test::bouncer_fixture());
    ASSERT_EQ(write_summary(file.string(), text), std::nullopt);
    EXPECT_EQ(contents(file), text);
    // Nothing but the summary may remain, so a temporary file used on the way must be gone by now.
    EXPECT_EQ(entries(dir_), std::set<std::string>{"summary.json"});
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST_F(summary_file, a_bare_file_name_is_written_in_the_working_directory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    // The result is kept and checked later, so that the old working directory, which belongs to
    // the whole process, is back before any check and before TearDown removes dir_.
    const auto error = write_summary("run.json", "{}\n");
    fs::current_path(before);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(contents(dir_ / "run.json"), "{}\n");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"run.json"});
}

TEST_F(summary_file, a_failed_write_says_why_and_leaves_nothing_behind) {
    fs::create_directory(dir_ / "taken");
    struct Case {
        std::string path;
        std::string error;
    };
    // A parent that does not exist, a directory in the file's place and an empty path. The path is
    // repeated in the message as given, so the empty one leaves just a space before the colon.
    const Case cases[] = {
        {(dir_ / "missing" / "summary.json").string(),
         "Failed to write summary " + (dir_ / "missing" / "summary.json").string() + ": No such file or directory"},
        {(dir_ / "taken").string(), "Failed to write summary " + (dir_ / "taken").string() + ": Is a directory"},
        {"", "Failed to write summary : No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(write_summary(c.path, "{}\n"), c.error);
        EXPECT_EQ(entries(dir_), std::set<std::string>{"taken"});
        // Looks inside the directory as well, in case the text or a temporary file was put there
        // instead.
        EXPECT_TRUE(entries(dir_ / "taken").empty());
    }
}

TEST(summary, where_the_run_ran_comes_after_the_counts_verdicts_and_expectations) {
    WalkerSummary walker = plain_wire_fixture();
    // Only this test sets a platform by hand; without one, as in the whole-text tests above, its
    // four members are left out. In the walker's text they stand between the expectations and
    // extension_version, in the bouncer's they come last.
    walker.run.platform = Platform{"io_uring", 8, "6.1.0-18-amd64", "lab-walker"};
    BouncerSummary bouncer = test::bouncer_fixture();
    bouncer.run.platform = Platform{"epoll", 2, "6.1.0-18-amd64", "lab \"b\""};
    const std::string w = format_walker_summary(walker);
    const std::string b = format_bouncer_summary(bouncer);
    const std::string w_end = R"x(tracers)"]},"engine":"io_uring","worker_threads":8,"kernel":"6.1.0-18-amd64",)x"
                              R"x("host":"lab-walker","extension_version":null,)x"
                              R"x("host_id":"walker-1","rtt_histogram":{"sub_buckets":64,"floor_ns":1000,"ceiling_ns":1000000000,"sum_ns":12000,"buckets":[[1,2],[3,5]]}})x"
                              "\n";
    const std::string b_end = R"x("decode_error":4}],"engine":"epoll","worker_threads":2,"kernel":"6.1.0-18-amd64",)x"
                              R"x("host":"lab \"b\""})x"
                              "\n";
    ASSERT_GE(w.size(), w_end.size());
    ASSERT_GE(b.size(), b_end.size());
    EXPECT_EQ(w.substr(w.size() - w_end.size()), w_end);
    EXPECT_EQ(b.substr(b.size() - b_end.size()), b_end);
    // The engine and the thread count are passed through, while kernel and host come from the
    // machine, so the test can only ask that they are not empty.
    const Platform here = this_platform("epoll", 3);
    EXPECT_EQ(here.engine, "epoll");
    EXPECT_EQ(here.worker_threads, 3u);
    EXPECT_FALSE(here.kernel.empty());
    EXPECT_FALSE(here.host.empty());
}

// Only a missing or regular file is replaced; devices, FIFOs and links stay
// what they are, and what cannot take a summary is found before the run.
TEST_F(summary_file, special_files_are_written_as_they_are_and_links_stay) {
    const fs::path target = dir_ / "real.json";
    const fs::path link = dir_ / "link.json";
    fs::create_symlink(target, link);
    // The link was made before its target existed, so the target must be created now: a link to
    // nothing is refused. The unnamed stream closes, and so flushes, at the end of this statement.
    std::ofstream(target) << "{\"old\":1}\n";
    ASSERT_EQ(check_summary_path(link.string()), std::nullopt);
    ASSERT_EQ(write_summary(link.string(), "{\"new\":1}\n"), std::nullopt);
    // Renaming a new file over the path would have replaced the link and left real.json with its
    // old text.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(target), "{\"new\":1}\n");
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"real.json", "link.json"}));

    ASSERT_EQ(check_summary_path("/dev/null"), std::nullopt);
    ASSERT_EQ(write_summary("/dev/null", "{}\n"), std::nullopt);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer, so the reader needs its own thread.
    // launch::async is needed because a deferred call would not start before get().
    auto read = std::async(std::launch::async, [&] { return contents(fifo); });
    ASSERT_EQ(write_summary(fifo.string(), "{\"piped\":1}\n"), std::nullopt);
    // The reader finishes only at end of file, so a ready result also shows that write_summary
    // closed its end.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(read.get(), "{\"piped\":1}\n");
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(summary_file, a_path_that_cannot_take_a_summary_is_found_before_the_run) {
    fs::create_directory(dir_ / "taken");
    std::ofstream(dir_ / "file") << "x";
    // The target "nothing" is not created, so the link exists but leads nowhere.
    fs::create_symlink(dir_ / "nothing", dir_ / "dangling");
    struct Case {
        std::string path;
        std::string why;
    };
    // The reasons are the system's own texts, except for the dangling link, which has a wording of
    // its own.
    const Case cases[] = {
        {(dir_ / "taken").string(), "Is a directory"},
        {(dir_ / "missing" / "s.json").string(), "No such file or directory"},
        {(dir_ / "file" / "s.json").string(), "Not a directory"},
        {(dir_ / "dangling").string(), "it is a symbolic link to nothing"},
        {"", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check_summary_path(c.path), "Failed to write summary " + c.path + ": " + c.why);
        // The write must fail with the very message of the check, so that a run refused at its
        // start is told the same as one that fails at its end.
        EXPECT_EQ(write_summary(c.path, "{}\n"), "Failed to write summary " + c.path + ": " + c.why);
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
}

// The temporary names of an older scheme (.NAME.PID.N.tmp) were guessable;
// links planted at them change nothing now.
TEST_F(summary_file, links_planted_at_guessable_temporary_names_neither_block_nor_redirect_it) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep\n";
    // The names carry this process's own id and the first 200 counter values, for example
    // .out.json.PID.0.tmp, as write_summary runs in this same process.
    for (int n = 0; n < 200; ++n) {
        fs::create_symlink(victim, dir_ / (".out.json." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp"));
    }
    const fs::path out = dir_ / "out.json";
    ASSERT_EQ(write_summary(out.string(), "{}\n"), std::nullopt);
    EXPECT_EQ(contents(out), "{}\n");
    // A write through one of the planted links would have ended up here.
    EXPECT_EQ(contents(victim), "keep\n");
    // 200 links, the victim and out.json: no link was used up and no temporary file is left.
    EXPECT_EQ(entries(dir_).size(), 202u);
}

}  // namespace
}  // namespace brindel
