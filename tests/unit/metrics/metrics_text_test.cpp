/*
 * Checks, byte for byte, the Prometheus text that MetricsWriter appends to a string supplied by
 * the caller. The tests open a family first, which writes its HELP and TYPE lines, and then write
 * samples or histograms, which carry no name of their own and take it from the family just opened.
 * Small tests compare against literal text for number formats, escaping and bucket totals. The
 * last test builds a page of many families and feeds it to promtool, if that is installed, so that
 * a second parser judges the format as well.
 */
#include "metrics/metrics_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

namespace brindel {
namespace {

// Gives the whole text for one gauge sample, the two heading lines included, so callers have to
// put "# HELP g G." and "# TYPE g gauge" in front of the sample they expect. With no labels the
// sample line has no braces: "g 1".
std::string gauge_text(MetricLabels labels, MetricValue value) {
    std::string out;
    MetricsWriter w(out);
    w.gauge_family("g", "G.");
    w.sample(labels, value);
    return out;
}

TEST(metrics_text, families_open_with_help_and_type) {
    std::string out;
    MetricsWriter w(out);
    w.counter_family("brindel_walker_tracers_sent_total", "Tracers sent by the walker's sessions.");
    w.sample({{"role", "walker"}, {"tag", "lab"}}, std::uint64_t{42});
    w.gauge_family("brindel_walker_sessions", "Walker sessions running.");
    w.sample({}, 3);
    EXPECT_EQ(out,
              "# HELP brindel_walker_tracers_sent_total Tracers sent by the walker's sessions.\n"
              "# TYPE brindel_walker_tracers_sent_total counter\n"
              "brindel_walker_tracers_sent_total{role=\"walker\",tag=\"lab\"} 42\n"
              "# HELP brindel_walker_sessions Walker sessions running.\n"
              "# TYPE brindel_walker_sessions gauge\n"
              "brindel_walker_sessions 3\n");
}

// The suffix is added when the family is opened, so it shows in the HELP line, the TYPE line and
// the sample alike. The previous test opens a name that already ends in _total and expects it not
// to be doubled.
TEST(metrics_text, counter_name_without_total_gets_it) {
    std::string out;
    MetricsWriter w(out);
    w.counter_family("requests", "Requests.");
    w.sample({{"role", "bouncer"}}, 7u);
    EXPECT_EQ(out,
              "# HELP requests_total Requests.\n"
              "# TYPE requests_total counter\n"
              "requests_total{role=\"bouncer\"} 7\n");
}

TEST(metrics_text, appends_to_what_the_buffer_holds) {
    std::string out = "# kept\n";
    MetricsWriter w(out);
    w.gauge_family("g", "G.");
    w.sample({}, 1);
    EXPECT_EQ(out, "# kept\n# HELP g G.\n# TYPE g gauge\ng 1\n");
}

// Integers are expected in full, doubles in the shortest digits that read back to the same value:
// 0.1 + 0.2 needs all of 0.30000000000000004, while 1.0 is just 1.
TEST(metrics_text, values_are_written_as_the_format_reads_them) {
    struct Case {
        const char* what;
        MetricValue value;
        const char* text;
    };
    // The neighbouring rows fix where plain notation ends: 0.0005 stays plain but 0.00005 becomes
    // 5e-05, and 999999.5 stays plain but 1e6 becomes 1e+06. The initializers also differ in type
    // (unsigned, int, 64-bit, float, double), so changing a literal's suffix changes which
    // conversion to MetricValue the row covers.
    const Case cases[] = {
        {"zero", 0u, "0"},
        {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"negative integer", -5, "-5"},
        {"smallest signed", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"whole double", 1.0, "1"},
        {"fraction", 0.1, "0.1"},
        {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
        {"smallest plain fraction", 0.0005, "0.0005"},
        {"small fraction", 0.00005, "5e-05"},
        {"small fraction with digits", 1.5e-7, "1.5e-07"},
        {"largest plain double", 999999.5, "999999.5"},
        {"a million", 1e6, "1e+06"},
        {"large double with digits", 1234567.25, "1.23456725e+06"},
        {"large double", 1e20, "1e+20"},
        {"negative fraction", -0.25, "-0.25"},
        {"negative large double", -2.5e9, "-2.5e+09"},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
        {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {"float", 0.5f, "0.5"},
        {"negative zero", -0.0, "-0"},
        {"positive infinity", std::numeric_limits<double>::infinity(), "+Inf"},
        {"negative infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gauge_text({}, c.value), std::string("# HELP g G.\n# TYPE g gauge\ng ") + c.text + "\n");
    }
}

// Two steps show in the expected text. Bytes that are not valid UTF-8 become U+FFFD (EF BF BD),
// and backslash, double quote and line feed get a backslash. Other control characters, a zero byte
// among them, pass through.
TEST(metrics_text, label_values_are_escaped_and_made_utf8) {
    struct Case {
        const char* what;
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "lab-1", "lab-1"},
        {"backslash", "a\\b", "a\\\\b"},
        {"double quote", "say \"hi\"", "say \\\"hi\\\""},
        {"line feed", "two\nlines", "two\\nlines"},
        {"carriage return and tab stay", "a\r\tb", "a\r\tb"},
        {"right-to-left override", "lab\xE2\x80\xAE" "1-bal", "lab\\\\u{202e}1-bal"},
        {"arabic letter mark and isolates", "\xD8\x9C\xE2\x81\xA6x\xE2\x81\xA9",
         "\\\\u{61c}\\\\u{2066}x\\\\u{2069}"},
        {"marks", "\xE2\x80\x8E\xE2\x80\x8F", "\\\\u{200e}\\\\u{200f}"},
        {"empty", "", ""},
        {"two-byte UTF-8", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
        {"three-byte UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"stray byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"stray continuation byte", "\x80", "\xEF\xBF\xBD"},
        {"truncated sequence at the end", "a\xC3", "a\xEF\xBF\xBD"},
        {"truncated sequence before a quote", "\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD\\\""},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong three-byte", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"zero byte stays", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gauge_text({{"tag", c.value}}, 1), "# HELP g G.\n# TYPE g gauge\ng{tag=\"" + c.written + "\"} 1\n");
    }
}

// A double quote stays as it is here, unlike in a label value, because help text is not enclosed
// in quotes. The invalid byte is still replaced. No sample follows, which shows that opening a
// family alone writes both heading lines.
TEST(metrics_text, help_escapes_backslash_and_line_feed_only) {
    std::string out;
    MetricsWriter w(out);
    w.gauge_family("g", "Path C:\\x, \"quoted\",\nsecond line \xFF");
    EXPECT_EQ(out, "# HELP g Path C:\\\\x, \"quoted\",\\nsecond line \xEF\xBF\xBD\n# TYPE g gauge\n");
}

// Labels may come from a built-in array or a span as well as from a braced list. A label with an
// empty value is still written, as tag="".
TEST(metrics_text, labels_from_an_array) {
    const MetricLabel labels[] = {{"role", "walker"}, {"tag", ""}};
    const std::array<MetricLabel, 1> one{{{"port", "6001"}}};
    EXPECT_EQ(gauge_text(labels, 2), "# HELP g G.\n# TYPE g gauge\ng{role=\"walker\",tag=\"\"} 2\n");
    EXPECT_EQ(gauge_text(std::span(one), 2), "# HELP g G.\n# TYPE g gauge\ng{port=\"6001\"} 2\n");
}

TEST(metrics_text, histogram_buckets_are_cumulative_up_to_inf) {
    const double bounds[] = {0.0005, 0.001, 0.25, 1e6};
    // Counts are per bucket, with one more entry than there are bounds; the last one is for values
    // above the greatest bound. The writer adds them up: 1, 2, 0, 3, 4 become 1, 3, 3, 6, 10, and
    // 10 is also the _count line. The sum, 12.5, is passed in and not derived from the counts.
    const std::uint64_t counts[] = {1, 2, 0, 3, 4};
    std::string out;
    MetricsWriter w(out);
    w.histogram_family("brindel_walker_rtt_seconds", "Round-trip time of answered tracers.");
    w.histogram({{"role", "walker"}, {"tag", "t"}}, {bounds, counts, 12.5});
    EXPECT_EQ(out,
              "# HELP brindel_walker_rtt_seconds Round-trip time of answered tracers.\n"
              "# TYPE brindel_walker_rtt_seconds histogram\n"
              "brindel_walker_rtt_seconds_bucket{role=\"walker\",tag=\"t\",le=\"0.0005\"} 1\n"
              "brindel_walker_rtt_seconds_bucket{role=\"walker\",tag=\"t\",le=\"0.001\"} 3\n"
              "brindel_walker_rtt_seconds_bucket{role=\"walker\",tag=\"t\",le=\"0.25\"} 3\n"
              "brindel_walker_rtt_seconds_bucket{role=\"walker\",tag=\"t\",le=\"1e+06\"} 6\n"
              "brindel_walker_rtt_seconds_bucket{role=\"walker\",tag=\"t\",le=\"+Inf\"} 10\n"
              "brindel_walker_rtt_seconds_sum{role=\"walker\",tag=\"t\"} 12.5\n"
              "brindel_walker_rtt_seconds_count{role=\"walker\",tag=\"t\"} 10\n");
}

// Vectors of unequal length must still give a consistent histogram, in which the +Inf bucket
// equals _count. Missing counts are taken as zero, so bounds 1 and 2 with the single count 4 read
// 4, 4, 4. Surplus counts go to +Inf: counts 1, 2, 3 with one bound give 1 and then 1 + 2 + 3 = 6.
TEST(metrics_text, histogram_counts_that_do_not_match_the_bounds) {
    struct Case {
        const char* what;
        std::vector<double> bounds;
        std::vector<std::uint64_t> counts;
        const char* text;
    };
    const Case cases[] = {
        {"no bounds", {}, {5}, "h_bucket{le=\"+Inf\"} 5\nh_sum 2\nh_count 5\n"},
        {"no counts", {1}, {}, "h_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\nh_sum 2\nh_count 0\n"},
        {"fewer counts than bounds", {1, 2}, {4},
         "h_bucket{le=\"1\"} 4\nh_bucket{le=\"2\"} 4\nh_bucket{le=\"+Inf\"} 4\nh_sum 2\nh_count 4\n"},
        {"more counts than buckets", {1}, {1, 2, 3},
         "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 6\nh_sum 2\nh_count 6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        MetricsWriter w(out);
        w.histogram_family("h", "H.");
        w.histogram({}, {c.bounds, c.counts, 2.0});
        EXPECT_EQ(out, std::string("# HELP h H.\n# TYPE h histogram\n") + c.text);
    }
}

// The page the program serves, with every family it exposes, a walker's and
// a bouncer's samples side by side and a tag that needs every escape.
std::string program_page() {
    std::string out;
    MetricsWriter w(out);
    // Holds a double quote, a backslash, a line feed and a byte that is not UTF-8. It goes into
    // the walker samples, so promtool would reject the page if one of these broke a label value.
    const std::string awkward_tag = "rack \"B\\7\"\nline two \xFF";
    const MetricLabel walker[] = {{"role", "walker"}, {"tag", awkward_tag}};
    const MetricLabel bouncer[] = {{"role", "bouncer"}, {"tag", ""}};

    w.gauge_family("brindel_build_info", "The program's version; the value is always 1.");
    w.sample({{"version", "2.2.0"}, {"role", "walker"}, {"tag", awkward_tag}}, 1);

    const char* walker_counters[][2] = {
        {"brindel_walker_tracers_sent_total", "Tracers sent by the walker's sessions."},
        {"brindel_walker_tracers_received_total", "Valid replies received by the walker's sessions."},
        {"brindel_walker_tracers_lost_total", "Tracers without a valid reply in time."},
        {"brindel_walker_send_errors_total", "Failed tracer sends."},
        {"brindel_walker_receive_errors_total", "Failed receives, other than unreachable reports."},
        {"brindel_walker_icmp_unreachable_total", "Port or host unreachable reports received."},
    };
    // Gives the counters different values: the division yields 1000, 333, 111, 37, 12 and 4 for
    // the six walker counters and leaves 1, from which the bouncer loop counts up to 7.
    std::uint64_t n = 1000;
    for (const auto& [name, help] : walker_counters) {
        w.counter_family(name, help);
        w.sample(walker, n);
        n /= 3;
    }
    w.gauge_family("brindel_walker_sessions", "Walker sessions running.");
    w.sample(walker, 250);

    w.histogram_family("brindel_walker_rtt_seconds", "Round-trip time of answered tracers.");
    // Thirteen bounds need fourteen counts per row; a new bound needs a new count in both rows, or
    // the later counts shift to other buckets. Both rows end in 0, so +Inf equals the last finite
    // bucket, 289 in the first row and 609 in the second.
    const double bounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};
    const std::uint64_t counts[2][14] = {{0, 3, 10, 40, 200, 30, 5, 1, 0, 0, 0, 0, 0, 0},
                                         {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 0}};
    const char* ports[] = {"6001", "6002"};
    // Both histograms belong to the one family opened above, so the heading must stay outside the
    // loop. The port label is what keeps their otherwise identical series apart.
    for (int i = 0; i < 2; ++i) {
        const MetricLabel labels[] = {{"role", "walker"}, {"tag", awkward_tag}, {"port", ports[i]}};
        w.histogram(labels, {bounds, counts[i], 0.0421 * (i + 1)});
    }

    const char* bouncer_counters[][2] = {
        {"brindel_bouncer_requests_received_total", "Datagrams received on the bouncer's ports."},
        {"brindel_bouncer_replies_sent_total", "Replies sent by the bouncer."},
        {"brindel_bouncer_invalid_key_total", "Requests with a wrong key."},
        {"brindel_bouncer_decode_errors_total", "Datagrams that are not a request."},
        {"brindel_bouncer_receive_errors_total", "Failed receives on the bouncer's ports."},
        {"brindel_bouncer_send_errors_total", "Failed reply sends."},
        {"brindel_bouncer_loop_dropped_total", "Requests dropped because they came from the bouncer itself."},
    };
    for (const auto& [name, help] : bouncer_counters) {
        w.counter_family(name, help);
        w.sample(bouncer, n++);
    }
    w.counter_family("brindel_local_drops_total", "Datagrams the local host dropped before the network.");
    w.sample(walker, 0);
    w.sample(bouncer, 0);
    return out;
}

// Walks the colon-separated list and returns the first executable match. For "/usr/bin:/bin" it
// looks at positions 0 to 8, then 9 to 13; start becomes 14, past the size of 13, and the loop
// ends. An empty entry is skipped, and an unset PATH falls back to two standard directories.
std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Runs `promtool check metrics` on `page`: parse errors and lint problems
// both end it with a non-zero status and a line saying what is wrong.
test::Exit promtool_check(const std::string& promtool, const std::string& page) {
    // The process id keeps test processes that run at the same time from writing to each other's
    // file.
    const auto file = std::filesystem::temp_directory_path() / ("metrics_text_test." + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell below opens it.
    std::ofstream(file, std::ios::binary) << page;
    // The paths are passed as $0 and $1 instead of being pasted into the script, so spaces or
    // quotes in them need no escaping. With exec, promtool replaces the shell and its exit status
    // is the one returned.
    test::Exit exit = test::run("/bin/sh", {"-c", "exec \"$0\" check metrics < \"$1\"", promtool, file.string()});
    std::filesystem::remove(file);
    return exit;
}

TEST(metrics_text, promtool_accepts_the_program_page) {
    const auto promtool = find_on_path("promtool");
    // GTEST_SKIP returns from the test, so the optional can be dereferenced below.
    if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";

    // The check itself must be able to fail: a counter without its suffix is a lint problem.
    const test::Exit bad = promtool_check(*promtool, "# HELP a A.\n# TYPE a counter\na 1\n");
    EXPECT_NE(bad.status, 0) << bad.out << bad.err;

    const std::string page = program_page();
    const test::Exit exit = promtool_check(*promtool, page);
    EXPECT_EQ(exit.status, 0) << page << exit.out << exit.err;
    // Status 0 is not enough: promtool must also print nothing, so a remark that leaves the status
    // at 0 fails the test too.
    EXPECT_EQ(exit.out + exit.err, "");
}

}  // namespace
}  // namespace brindel
