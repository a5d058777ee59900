/*
 * Checks how a --start-at text becomes a wall-clock time, how that time is shown again, and how a
 * walker waits for it. Tables of texts go through parse_start_at, which yields either a time or
 * the exact reason for refusal. Fixed instants then go through start_wait, which splits the
 * distance to the start into a wait or a lateness. The last test covers StepStarts, which places
 * later steps on a fixed grid or lets them follow one another.
 */
#include "walker/start_at.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using namespace std::chrono;

// 2027-01-03T10:05:00Z, worked out by hand: 20821 days from 1970-01-01 to
// 2027-01-03 (57 years with 14 leap days, plus 2 days), and 10 h 5 min.
constexpr std::int64_t example_unix = 20821LL * 86400 + 10 * 3600 + 5 * 60;

TEST(start_at, reads_rfc3339_and_unix_seconds) {
    struct Case {
        const char* text;
        std::int64_t unix_ns;
    };
    // The offset is subtracted to reach UTC: 11:35 at +01:30 and 05:05 at -05:00 are both 10:05Z.
    // Second 60 of 10:04 counts as 10:05:00.
    const Case cases[] = {
        {"2027-01-03T10:05:00Z", example_unix * 1'000'000'000},
        {"2027-01-03t10:05:00z", example_unix * 1'000'000'000},
        {"2027-01-03 10:05:00Z", example_unix * 1'000'000'000},
        {"2027-01-03T10:05:00.25Z", example_unix * 1'000'000'000 + 250'000'000},
        {"2027-01-03T10:05:00.000000001Z", example_unix * 1'000'000'000 + 1},
        {"2027-01-03T11:35:00+01:30", example_unix * 1'000'000'000},
        {"2027-01-03T05:05:00-05:00", example_unix * 1'000'000'000},
        {"2027-01-03T10:04:60Z", example_unix * 1'000'000'000},
        {"1798970700", example_unix * 1'000'000'000},
        {"1798970700.5", example_unix * 1'000'000'000 + 500'000'000},
        {"0", 0},
    };
    // Ties the day count worked out by hand to the literal in the Unix rows: 20821 * 86400 + 36300
    // = 1798970700.
    static_assert(example_unix == 1798970700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<WallTime> t = parse_start_at(c.text);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(duration_cast<nanoseconds>(t.value().time_since_epoch()).count(), c.unix_ns);
    }
}

TEST(start_at, refuses_other_texts_with_the_reason) {
    const std::string shape = "not an RFC 3339 time such as 2027-01-03T10:05:00Z nor Unix seconds";
    struct Case {
        const char* text;
        std::string reason;
    };
    // Ten fractional digits are refused, where nine were read above. Only a text complete but for
    // its offset gets the reason that names the offset; 2027 is no leap year, so 29 February fails
    // as a date, not by shape.
    const Case cases[] = {
        {"", shape},
        {"now", shape},
        {"-5", shape},
        {"12.", shape},
        {"12.3.4", shape},
        {"12.1234567891", shape},
        {"99999999999999999999", "a Unix time after the year 9999"},
        {"2027-01-03T10:05:00", "an RFC 3339 time needs its offset, Z or +hh:mm"},
        {"2027-01-03", shape},
        {"2027-01-03T10:05Z", shape},
        {"2027-01-03T10:05:00+0100", shape},
        {"2027-01-03T10:05:00Z ", shape},
        {"2027-02-29T10:05:00Z", "no such date or time"},
        {"2027-01-03T24:00:00Z", "no such date or time"},
        {"2027-13-03T10:00:00Z", "no such date or time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<WallTime> t = parse_start_at(c.text);
        // Stops the test here if a text is accepted, since error() is read next.
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), c.reason);
    }
}

TEST(start_at, shows_the_time_in_utc_with_milliseconds) {
    const Result<WallTime> t = parse_start_at("2027-01-03T11:35:00.25+01:30");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(format_start_at(t.value()), "2027-01-03T10:05:00.250Z");
}

TEST(start_at, waits_until_the_time_or_says_how_late) {
    const WallTime start = WallTime(seconds(1000));
    const StartWait early = start_wait(start, start - milliseconds(1500));
    EXPECT_EQ(early.wait, milliseconds(1500));
    EXPECT_EQ(early.late, nanoseconds(0));
    const StartWait on_time = start_wait(start, start);
    EXPECT_EQ(on_time.wait, nanoseconds(0));
    EXPECT_EQ(on_time.late, nanoseconds(0));
    const StartWait late = start_wait(start, start + milliseconds(3204));
    EXPECT_EQ(late.wait, nanoseconds(0));
    EXPECT_EQ(late.late, milliseconds(3204));
    // The lateness is shown in seconds with two decimals, so 3204 ms reads 3.20 s.
    EXPECT_EQ(late_start_warning(late.late),
              "The --start-at time passed 3.20 s ago: the sessions start at once, out of step with walkers that "
              "started on time");
}

TEST(start_at, aligned_steps_begin_at_the_origin_plus_k_lengths_whatever_the_steps_took) {
    using T = steady_clock::time_point;
    const T origin = T(seconds(50));
    const StepStarts<T> aligned(origin, seconds(4));
    EXPECT_TRUE(aligned.aligned());
    EXPECT_EQ(aligned.start_of(0, origin), origin);
    // A step that ran 300 ms long does not push the next one back.
    EXPECT_EQ(aligned.start_of(1, origin + milliseconds(4300)), origin + seconds(4));
    // Step 7 is due at 50 + 7 * 4 = 78 s, even when asked at 50 s.
    EXPECT_EQ(aligned.start_of(7, origin), origin + seconds(28));

    // Without an origin there is no grid: a step starts at the time passed in, whatever its index.
    const StepStarts<T> free;
    EXPECT_FALSE(free.aligned());
    EXPECT_EQ(free.start_of(3, origin + milliseconds(4300)), origin + milliseconds(4300));
}

}  // namespace
}  // namespace brindel
