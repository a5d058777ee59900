/*
 * Checks the report lines for the walker and the bouncer in three modes (standard, verbose and
 * JSON) and the functions that print them. Small builders make reports with a fixed time, the
 * formatters turn them into text, and tables compare that text whole, newline included. The
 * fixture pins the process's time zone, since the text modes show local time and JSON shows UTC.
 * The printing tests point file descriptor 1 at a socket or a read-only file and look at what
 * arrives and what the printer returns.
 */
#include "report/output.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace brindel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2025-01-31T13:05:09 UTC plus `fraction`; 14:05:09 in the fixture's zone.
ReportTime at(nanoseconds fraction = 42ms) {
    // The default of 42ms is where the .042 in the expected lines of the tables below comes from.
    return ReportTime(sys_days(2025y / January / 31) + 13h + 5min + 9s) + fraction;
}

// Runs every test in a fixed zone one hour east of UTC, without DST.
class output : public ::testing::Test {
protected:
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive a change to the variable. In a POSIX zone string the sign counts westward, so CET-1
    // is one hour ahead of UTC, and with no second zone name there is no daylight saving time.
    void SetUp() override {
        const char* old = std::getenv("TZ");
        if (old) saved_tz_ = old;
        had_tz_ = old != nullptr;
        setenv("TZ", "CET-1", 1);
        // Makes the C library take up the new TZ value; localtime_r, for one, is not required to
        // look at the variable again by itself.
        tzset();
    }
    // Puts the process back as it was, since the environment and the C library's zone data are
    // shared with tests that run later in the same process.
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Kept apart from the string because an empty TZ and an unset one are different settings, and
    // TearDown has to restore the right one.
    bool had_tz_ = false;
    std::string saved_tz_;
};

// A formatter returns a result that may hold an error. In that case the failure is recorded and an
// empty string is returned, so the caller's comparison fails too but the test goes on to its next
// case.
std::string walker_line(const WalkerReport& report, OutputMode mode) {
    auto line = format_walker_report(report, mode);
    EXPECT_TRUE(line.ok());
    return line ? line.value() : std::string();
}

std::string bouncer_line(const BouncerReport& report, OutputMode mode) {
    auto line = format_bouncer_report(report, mode);
    EXPECT_TRUE(line.ok());
    return line ? line.value() : std::string();
}

// Only the two packet counts have to be given; the rest default to 0. The initializer is
// positional, so the parameters must stay in the order of WalkerReport's fields.
WalkerReport walker(std::optional<std::string> tag, std::uint64_t sent, std::uint64_t rcvd, std::uint64_t lost = 0,
                    std::uint64_t send_error = 0, std::uint64_t recv_error = 0, std::uint64_t unreachable = 0) {
    return WalkerReport{at(), std::move(tag), sent, rcvd, lost, send_error, recv_error, unreachable};
}

// The received count comes before the sent one, the reverse of walker(). The error counts follow
// the order of the JSON members, with send_error last, whereas the text line shows send_error
// first.
BouncerReport bouncer(std::optional<std::string> tag, std::uint64_t rcvd, std::uint64_t sent,
                      std::uint64_t invalid_key = 0, std::uint64_t decode_error = 0, std::uint64_t recv_error = 0,
                      std::uint64_t send_error = 0) {
    return BouncerReport{at(), std::move(tag), rcvd, sent, invalid_key, decode_error, recv_error, send_error};
}

// `r` with every figure that the report line shows besides the counts set.
WalkerReport with_extras(WalkerReport r) {
    // The report is taken by value, so the caller's copy stays unchanged. The nonzero numbers all
    // differ, so two swapped fields would show. interval_ms, final and sessions appear in the JSON
    // line but not in the verbose one; late and the flows_ members are not set here and are
    // expected as 0.
    r.local_drops = 17;
    r.rtt_p50_us = 120;
    r.rtt_p99_us = 950;
    r.rtt_max_us = 4001;
    r.interval_ms = 1003;
    r.final = true;
    r.sessions = 12;
    return r;
}

BouncerReport with_extras(BouncerReport r) {
    // As for the walker, interval_ms and final show in JSON only, and the remaining figures in
    // verbose text as well. held_dropped is not set here and is expected as 0.
    r.loop_dropped = 1;
    r.local_drops = 9;
    r.interval_ms = 998;
    r.final = true;
    r.held_refused = 2;
    return r;
}

// The modes differ in what they leave out. Standard shows the sent and received counts even when
// zero, other counts only when nonzero, and a tag only when one is set. Verbose shows its full
// list of figures. JSON has a fixed set of members, except that a missing timestamp drops that
// member.
TEST_F(output, walker_lines) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        WalkerReport report;
        OutputMode mode;
        const char* line;
    };
    const Case cases[] = {
        {"standard, nothing lost, no tag", walker({}, 1000, 1000), OutputMode::Standard,
         "14:05:09.042 pkts_sent: 1000 pkts_rcvd: 1000\n"},
        {"standard, 3 lost, tag", walker("lab1", 1000, 997, 3), OutputMode::Standard,
         "14:05:09.042 pkts_sent: 1000 pkts_rcvd: 997 pkts_lost: 3 tag: lab1\n"},
        {"standard, every count set", walker({}, 6, 5, 4, 3, 2, 1), OutputMode::Standard,
         "14:05:09.042 pkts_sent: 6 pkts_rcvd: 5 pkts_lost: 4 send_error: 3 recv_error: 2 icmp_unreachable: 1\n"},
        {"standard, only some optional counts", walker({}, 10, 7, 0, 2, 0, 4), OutputMode::Standard,
         "14:05:09.042 pkts_sent: 10 pkts_rcvd: 7 send_error: 2 icmp_unreachable: 4\n"},
        {"standard, fixed counts zero", walker({}, 0, 0), OutputMode::Standard,
         "14:05:09.042 pkts_sent: 0 pkts_rcvd: 0\n"},
        {"standard, largest count", walker({}, max, 0, max), OutputMode::Standard,
         "14:05:09.042 pkts_sent: 18446744073709551615 pkts_rcvd: 0 pkts_lost: 18446744073709551615\n"},
        {"verbose, no tag", walker({}, 1000, 1000), OutputMode::Verbose,
         "14:05:09.042 pkts_sent: 1000 pkts_rcvd: 1000 pkts_lost: 0 send_error: 0 recv_error: 0 "
         "icmp_unreachable: 0 local_drops: 0 rtt_p50_us: 0 rtt_p99_us: 0 rtt_max_us: 0 late: 0 tag: \n"},
        {"verbose, tag", walker("lab1", 6, 5, 4, 3, 2, 1), OutputMode::Verbose,
         "14:05:09.042 pkts_sent: 6 pkts_rcvd: 5 pkts_lost: 4 send_error: 3 recv_error: 2 icmp_unreachable: 1 "
         "local_drops: 0 rtt_p50_us: 0 rtt_p99_us: 0 rtt_max_us: 0 late: 0 tag: lab1\n"},
        {"verbose, the figures besides the counts", with_extras(walker("lab1", 6, 5)), OutputMode::Verbose,
         "14:05:09.042 pkts_sent: 6 pkts_rcvd: 5 pkts_lost: 0 send_error: 0 recv_error: 0 icmp_unreachable: 0 "
         "local_drops: 17 rtt_p50_us: 120 rtt_p99_us: 950 rtt_max_us: 4001 late: 0 tag: lab1\n"},
        {"standard, the figures besides the counts are not shown", with_extras(walker("lab1", 6, 5)),
         OutputMode::Standard, "14:05:09.042 pkts_sent: 6 pkts_rcvd: 5 tag: lab1\n"},
        {"standard, tag with quotation marks and braces is raw", walker("say \"hi\" {}", 1, 1),
         OutputMode::Standard, "14:05:09.042 pkts_sent: 1 pkts_rcvd: 1 tag: say \"hi\" {}\n"},
        {"standard, empty tag", walker("", 1, 1), OutputMode::Standard,
         "14:05:09.042 pkts_sent: 1 pkts_rcvd: 1 tag: \n"},
        {"json, tag", walker("lab1", 6, 5, 4, 3, 2, 1), OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":"lab1","pkts_sent":6,"pkts_rcvd":5,"pkts_lost":4,)"
         R"("send_error":3,"recv_error":2,"icmp_unreachable":1)" R"(,"local_drops":0,"rtt_p50_us":0,"rtt_p99_us":0,"rtt_max_us":0,"interval_ms":0,"final":false,"sessions":0,)"
         R"("flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"late":0})"
         "\n"},
        {"json, the figures besides the counts", with_extras(walker("lab1", 6, 5)), OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":"lab1","pkts_sent":6,"pkts_rcvd":5,"pkts_lost":0,)"
         R"("send_error":0,"recv_error":0,"icmp_unreachable":0,"local_drops":17,"rtt_p50_us":120,"rtt_p99_us":950,)"
         R"("rtt_max_us":4001,"interval_ms":1003,"final":true,"sessions":12,)"
         R"("flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"late":0})"
         "\n"},
        {"json, no tag, zeros", walker({}, 0, 0), OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":null,"pkts_sent":0,"pkts_rcvd":0,"pkts_lost":0,)"
         R"("send_error":0,"recv_error":0,"icmp_unreachable":0)" R"(,"local_drops":0,"rtt_p50_us":0,"rtt_p99_us":0,"rtt_max_us":0,"interval_ms":0,"final":false,"sessions":0,)"
         R"("flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"late":0})"
         "\n"},
        {"json, no timestamp", WalkerReport{{}, {}, 1, 2, 3, 4, 5, max}, OutputMode::JSON,
         R"({"tag":null,"pkts_sent":1,"pkts_rcvd":2,"pkts_lost":3,"send_error":4,"recv_error":5,)"
         R"("icmp_unreachable":18446744073709551615)" R"(,"local_drops":0,"rtt_p50_us":0,"rtt_p99_us":0,"rtt_max_us":0,"interval_ms":0,"final":false,"sessions":0,)"
         R"("flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"late":0})"
         "\n"},
        {"json, tag with quotation mark and backslash", walker(R"(say "hi" \o/)", 1, 1), OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":"say \"hi\" \\o/","pkts_sent":1,"pkts_rcvd":1,)"
         R"("pkts_lost":0,"send_error":0,"recv_error":0,"icmp_unreachable":0)" R"(,"local_drops":0,"rtt_p50_us":0,"rtt_p99_us":0,"rtt_max_us":0,"interval_ms":0,"final":false,"sessions":0,)"
         R"("flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"late":0})"
         "\n"},
        {"json, tag with control characters and UTF-8", walker("\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9", 1, 1),
         OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":"\b\t\n\f\r\u0001\u001f)"
         "\x7f/\xc3\xa9"
         R"(","pkts_sent":1,"pkts_rcvd":1,"pkts_lost":0,"send_error":0,"recv_error":0,"icmp_unreachable":0)"
         R"(,"local_drops":0,"rtt_p50_us":0,"rtt_p99_us":0,"rtt_max_us":0,"interval_ms":0,"final":false,"sessions":0,)"
         R"("flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"late":0})"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walker_line(c.report, c.mode), c.line);
    }
}

// The same rules hold as for the walker, with one addition: the receive errors stand in
// parentheses, and in standard mode these vanish together with a zero count.
TEST_F(output, bouncer_lines) {
    struct Case {
        const char* name;
        BouncerReport report;
        OutputMode mode;
        const char* line;
    };
    // In the row with every count set, the arguments 9, 5, 2, 3, 1, 4 are received, sent, invalid
    // key, decode, receive and send errors, which is why the text reads send_error: 4 before
    // invalid_key: 2. The JSON row with 1 to 6 shows the members in argument order.
    const Case cases[] = {
        {"standard, nothing wrong, no tag", bouncer({}, 1000, 1000), OutputMode::Standard,
         "14:05:09.042 pkts_rcvd: 1000 pkts_sent: 1000\n"},
        {"standard, 2 receive errors", bouncer({}, 1000, 1000, 0, 0, 2), OutputMode::Standard,
         "14:05:09.042 pkts_rcvd: 1000 pkts_sent: 1000 ( recv_error: 2 )\n"},
        {"standard, every count set, tag", bouncer("lab1", 9, 5, 2, 3, 1, 4), OutputMode::Standard,
         "14:05:09.042 pkts_rcvd: 9 pkts_sent: 5 send_error: 4 invalid_key: 2 decode_error: 3 ( recv_error: 1 ) "
         "tag: lab1\n"},
        {"standard, no receive errors, no parentheses", bouncer("lab1", 3, 1, 2), OutputMode::Standard,
         "14:05:09.042 pkts_rcvd: 3 pkts_sent: 1 invalid_key: 2 tag: lab1\n"},
        {"verbose, tag", bouncer("lab1", 1000, 998, 2), OutputMode::Verbose,
         "14:05:09.042 pkts_rcvd: 1000 pkts_sent: 998 send_error: 0 invalid_key: 2 decode_error: 0 "
         "( recv_error: 0 ) loop_dropped: 0 local_drops: 0 held_refused: 0 held_dropped: 0 tag: lab1\n"},
        {"verbose, the figures besides the counts", with_extras(bouncer("lab1", 4, 3)), OutputMode::Verbose,
         "14:05:09.042 pkts_rcvd: 4 pkts_sent: 3 send_error: 0 invalid_key: 0 decode_error: 0 "
         "( recv_error: 0 ) loop_dropped: 1 local_drops: 9 held_refused: 2 held_dropped: 0 tag: lab1\n"},
        {"standard, the figures besides the counts are not shown", with_extras(bouncer("lab1", 4, 3)),
         OutputMode::Standard, "14:05:09.042 pkts_rcvd: 4 pkts_sent: 3 tag: lab1\n"},
        {"verbose, no tag", bouncer({}, 0, 0), OutputMode::Verbose,
         "14:05:09.042 pkts_rcvd: 0 pkts_sent: 0 send_error: 0 invalid_key: 0 decode_error: 0 "
         "( recv_error: 0 ) loop_dropped: 0 local_drops: 0 held_refused: 0 held_dropped: 0 tag: \n"},
        {"standard, tag with quotation mark is raw", bouncer("a\"b", 1, 1), OutputMode::Standard,
         "14:05:09.042 pkts_rcvd: 1 pkts_sent: 1 tag: a\"b\n"},
        {"json, tag", bouncer("lab1", 1, 2, 3, 4, 5, 6), OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":"lab1","pkts_rcvd":1,"pkts_sent":2,"invalid_key":3,)"
         R"("decode_error":4,"recv_error":5,"send_error":6)" R"(,"loop_dropped":0,"local_drops":0,"interval_ms":0,"final":false,"held_refused":0,"held_dropped":0})"
         "\n"},
        {"json, the figures besides the counts", with_extras(bouncer("lab1", 4, 3)), OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":"lab1","pkts_rcvd":4,"pkts_sent":3,"invalid_key":0,)"
         R"("decode_error":0,"recv_error":0,"send_error":0,"loop_dropped":1,"local_drops":9,"interval_ms":998,)"
         R"("final":true,"held_refused":2,"held_dropped":0})"
         "\n"},
        {"json, no tag, zeros", bouncer({}, 0, 0), OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":null,"pkts_rcvd":0,"pkts_sent":0,"invalid_key":0,)"
         R"("decode_error":0,"recv_error":0,"send_error":0)" R"(,"loop_dropped":0,"local_drops":0,"interval_ms":0,"final":false,"held_refused":0,"held_dropped":0})"
         "\n"},
        {"json, tag with quotation mark and control character", bouncer("a\"b\x1c", 1, 1), OutputMode::JSON,
         R"({"timestamp":"2025-01-31T13:05:09.042Z","tag":"a\"b\u001c","pkts_rcvd":1,"pkts_sent":1,)"
         R"("invalid_key":0,"decode_error":0,"recv_error":0,"send_error":0)" R"(,"loop_dropped":0,"local_drops":0,"interval_ms":0,"final":false,"held_refused":0,"held_dropped":0})"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bouncer_line(c.report, c.mode), c.line);
    }
}

// The text line shows local time truncated to milliseconds; JSON shows UTC
// with as many fraction digits as the sub-second part needs.
TEST_F(output, timestamps_in_text_and_json) {
    struct Case {
        const char* name;
        ReportTime time;
        const char* time_of_day;
        const char* utc;
    };
    // JSON uses 0, 3, 6 or 9 fraction digits, the fewest that lose nothing: 250us needs six
    // (.000250) and 7ns needs nine. Text cuts to milliseconds, so 999999999ns reads .999 and does
    // not carry into the next second. 23:00:01.5 UTC is already past midnight locally, while the
    // JSON date remains the 31st. The epoch row shows that a time of zero counts as a real time
    // and not as a missing one.
    const Case cases[] = {
        {"whole second", at(0ns), "14:05:09.000", "2025-01-31T13:05:09Z"},
        {"whole milliseconds", at(42ms), "14:05:09.042", "2025-01-31T13:05:09.042Z"},
        {"whole microseconds", at(250us), "14:05:09.000", "2025-01-31T13:05:09.000250Z"},
        {"nanoseconds", at(7ns), "14:05:09.000", "2025-01-31T13:05:09.000000007Z"},
        {"microseconds past a millisecond", at(1500us), "14:05:09.001", "2025-01-31T13:05:09.001500Z"},
        {"truncated, not rounded", at(999'999'999ns), "14:05:09.999", "2025-01-31T13:05:09.999999999Z"},
        {"local midnight, previous UTC date", ReportTime(sys_days(2025y / January / 31) + 23h + 1s + 500ms),
         "00:00:01.500", "2025-01-31T23:00:01.500Z"},
        {"leap day", ReportTime(sys_days(2024y / February / 29) + 22h + 59min + 59s), "23:59:59.000",
         "2024-02-29T22:59:59Z"},
        {"epoch", ReportTime(0ns), "01:00:00.000", "1970-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All counts are zero and there is no tag, so the rest of both lines is constant and a
        // mismatch points at the time.
        const WalkerReport report{c.time, {}, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(walker_line(report, OutputMode::Standard), std::string(c.time_of_day) + " pkts_sent: 0 pkts_rcvd: 0\n");
        EXPECT_EQ(walker_line(report, OutputMode::JSON),
                  std::string(R"({"timestamp":")") + c.utc +
                      R"(","tag":null,"pkts_sent":0,"pkts_rcvd":0,"pkts_lost":0,"send_error":0,"recv_error":0,)"
                      R"("icmp_unreachable":0)" R"(,"local_drops":0,"rtt_p50_us":0,"rtt_p99_us":0,"rtt_max_us":0,"interval_ms":0,"final":false,"sessions":0,)"
                      R"("flows_attempted":0,"flows_answered":0,"flows_never_answered":0,"late":0})"
                      "\n");
        const BouncerReport bouncer_report{c.time, {}, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(bouncer_line(bouncer_report, OutputMode::Standard),
                  std::string(c.time_of_day) + " pkts_rcvd: 0 pkts_sent: 0\n");
    }
}

TEST_F(output, text_line_without_timestamp_shows_the_present_time) {
    // The first 12 characters are the time of day, HH:MM:SS.mmm. Its fixed width and leading zeros
    // make comparing two of them as strings the same as comparing the times.
    const auto time_of = [](ReportTime t) { return walker_line(WalkerReport{t, {}}, OutputMode::Standard).substr(0, 12); };
    // The clock is read before and after the line is formatted, and the line's own time has to lie
    // between the two readings. Both go through the same formatter, so they are cut to
    // milliseconds in the same way and equal values are allowed.
    const auto before = time_of(time_point_cast<nanoseconds>(system_clock::now()));
    const auto line = walker_line(WalkerReport{}, OutputMode::Standard);
    const auto after = time_of(time_point_cast<nanoseconds>(system_clock::now()));
    // Stops the test on a line of the wrong length, before the substr calls below rely on its
    // layout.
    ASSERT_EQ(line.size(), 12u + std::string(" pkts_sent: 0 pkts_rcvd: 0\n").size());
    EXPECT_EQ(line.substr(12), " pkts_sent: 0 pkts_rcvd: 0\n");
    if (before <= after) {  // otherwise local midnight passed during the test
        EXPECT_LE(before, line.substr(0, 12));
        EXPECT_LE(line.substr(0, 12), after);
    }
}

// Every byte from 0x01 to 0x7f, and some UTF-8, comes back unchanged from a JSON parser.
TEST_F(output, json_tag_parses_back_to_the_given_text) {
    std::string tag;
    for (int c = 1; c < 0x80; ++c) tag.push_back(static_cast<char>(c));
    tag += "\xc3\xa9\xe2\x82\xac";
    const std::string line = walker_line(WalkerReport{at(), tag, 1, 2, 3, 4, 5, 6}, OutputMode::JSON);
    rapidjson::Document doc;
    // The last character is the newline that ends the report line, not part of the JSON text, so
    // it is left out.
    doc.Parse(line.data(), line.size() - 1);
    ASSERT_FALSE(doc.HasParseError());
    ASSERT_TRUE(doc.HasMember("tag"));
    // Built from pointer and length, so the comparison covers the whole parsed string and does not
    // depend on where a terminator happens to be.
    EXPECT_EQ(std::string(doc["tag"].GetString(), doc["tag"].GetStringLength()), tag);
}

// Points standard output somewhere else for the lifetime of the object.
class StdoutRedirect {
public:
    // Flushing first sends text already buffered in stdio to the old output; otherwise it could
    // come out at the new one. The caller keeps ownership of fd, since only a duplicate is placed
    // on descriptor 1.
    explicit StdoutRedirect(int fd) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
    }
    // dup2 closes the redirected descriptor 1 and puts the original back in one step; after that
    // the saved duplicate is no longer needed and is closed.
    ~StdoutRedirect() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    // A copy would hold the same saved descriptor, and the second destructor would restore from,
    // and close, a number that is already closed or reused.
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    // Duplicate of the original standard output, owned by this object from constructor to
    // destructor.
    int saved_ = -1;
};

// A datagram socket keeps write boundaries: one datagram per write call, so
// reading exactly one datagram shows the line went out in one piece.
TEST_F(output, printers_write_the_line_with_one_write) {
    struct Case {
        const char* name;
        OutputMode mode;
        bool walker;
    };
    const Case cases[] = {
        {"walker standard", OutputMode::Standard, true}, {"walker verbose", OutputMode::Verbose, true},
        {"walker json", OutputMode::JSON, true},         {"bouncer standard", OutputMode::Standard, false},
        {"bouncer verbose", OutputMode::Verbose, false}, {"bouncer json", OutputMode::JSON, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
        const WalkerReport w = walker("lab1", 6, 5, 4, 3, 2, 1);
        const BouncerReport b = bouncer("lab1", 6, 5, 4, 3, 2, 1);
        bool printed = false;
        {
            // The inner block ends the redirection before the expectations run, so a failure
            // message from gtest goes to the real output and not into the socket.
            StdoutRedirect redirect(fds[1]);
            printed = c.walker ? print_walker_report(w, c.mode) : print_bouncer_report(b, c.mode);
        }
        EXPECT_TRUE(printed);
        char buffer[4096];
        // The printer has returned by now, so its datagram is already queued. MSG_DONTWAIT makes a
        // printer that wrote nothing fail the check below instead of blocking the test. The buffer
        // must be larger than the longest line, because recv cuts off the rest of a datagram that
        // does not fit.
        const ssize_t n = ::recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), c.walker ? walker_line(w, c.mode) : bouncer_line(b, c.mode));
        // The sending end is still open, so -1 here means that the queue is empty: a line written
        // in two pieces would leave a second datagram to read.
        EXPECT_EQ(::recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT), -1) << "more than one write";
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

TEST_F(output, printers_report_a_standard_output_that_refuses_the_line) {
    // Writing to a descriptor opened for reading only fails with EBADF, which gives a reliable
    // write error without a full disk or a closed pipe.
    const int read_only = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    // These start as true so that the checks pass only if each printer really returned false. They
    // are examined after the block, when standard output works again. The three calls cover both
    // printers and all three modes.
    bool walker_printed = true, bouncer_printed = true, json_printed = true;
    {
        StdoutRedirect redirect(read_only);
        walker_printed = print_walker_report(walker({}, 1, 1), OutputMode::Standard);
        bouncer_printed = print_bouncer_report(bouncer({}, 1, 1), OutputMode::Verbose);
        json_printed = print_walker_report(walker("lab1", 1, 1), OutputMode::JSON);
    }
    ::close(read_only);
    EXPECT_FALSE(walker_printed);
    EXPECT_FALSE(bouncer_printed);
    EXPECT_FALSE(json_printed);
}

// Text output escapes control characters in a tag, though it leaves quotation marks raw. Left as
// it is, the second tag would break the report into three lines, the middle one looking like a
// line with its own time, and the third would send a terminal the sequence that clears the screen.
TEST_F(output, a_tag_with_control_characters_stays_on_its_line) {
    struct Case {
        std::string tag;
        std::string shown;
    };
    const Case cases[] = {
        {"lab 1", "lab 1"},
        {"x\n12:00:00.000 fake_metric 1\ny", "x\\n12:00:00.000 fake_metric 1\\ny"},
        {"\x1b[2J\r", "\\x1b[2J\\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string line = walker_line(walker(c.tag, 1, 1), OutputMode::Standard);
        EXPECT_EQ(line.substr(line.find(" tag: ")), " tag: " + c.shown + "\n");
        // The first newline found must be the last character, which proves that the line holds
        // exactly one.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
}

}  // namespace
}  // namespace brindel
