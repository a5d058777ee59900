/*
 * Compares the log's formatting with exact expected text: timestamps, the text and JSON forms of a
 * line, the choice of colour and the escaping of control characters. The helpers text_line and
 * json_line hand the formatters a ready-made stamp, so the line tests depend on no clock; turning
 * a time into text is tested apart, both in one call and through a cache. The tests share no
 * mutable state and can run in any order.
 */
#include "log/log_format.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace brindel::log {
namespace {

using namespace std::chrono;

// 2025-01-31T09:15:02.123456789Z
system_clock::time_point sample_time() {
    // The sum counts in nanoseconds and converts to system_clock::time_point implicitly only where
    // that clock ticks as finely, as it does in libstdc++.
    return sys_days{year{2025} / January / 31} + hours{9} + minutes{15} + seconds{2} + nanoseconds{123456789};
}

// sample_time() as text: the last 789 nanoseconds are cut off, not rounded, which would give
// .123457.
constexpr std::string_view sample_stamp = "2025-01-31T09:15:02.123456Z";

TEST(log_format, timestamps_are_utc_with_six_fraction_digits) {
    struct Case {
        system_clock::time_point time;
        std::string_view text;
    };
    // The last case lies before the epoch, at -3600 s + 7 us. Its seconds must be rounded down,
    // not towards zero: truncation would give -3599 s and a negative fraction instead of
    // 23:00:00.000007.
    const Case cases[] = {
        {sample_time(), sample_stamp},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
        {sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
         "2024-02-29T23:59:59.999999Z"},
        {sys_days{year{1969} / December / 31} + hours{23} + microseconds{7}, "1969-12-31T23:00:00.000007Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<char, detail::timestamp_size> out{};
        detail::format_timestamp(c.time, out);
        // The array holds just the text, with no terminating NUL, so the view needs its size.
        EXPECT_EQ(std::string_view(out.data(), out.size()), c.text);
    }
}

std::string text_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields, bool colour) {
    fmt::memory_buffer out;
    // Text left over from an earlier line. The expected lines begin with the stamp, so the
    // formatter has to start the buffer afresh rather than append to it.
    out.append(std::string_view("stale"));
    detail::format_text_line(out, sample_stamp, level, target, message, fields, colour);
    return fmt::to_string(out);
}

std::string json_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields) {
    fmt::memory_buffer out;
    out.append(std::string_view("stale"));
    detail::format_json_line(out, sample_stamp, level, target, message, fields);
    return fmt::to_string(out);
}

TEST(log_format, text_line_without_colour) {
    struct Case {
        Level level;
        const char* line;
    };
    // Levels are right-aligned to five characters, so WARN and INFO have two spaces before them
    // and the targets line up.
    const Case cases[] = {
        {Level::Error, "2025-01-31T09:15:02.123456Z ERROR brindel: A main task closed\n"},
        {Level::Warn, "2025-01-31T09:15:02.123456Z  WARN brindel: A main task closed\n"},
        {Level::Info, "2025-01-31T09:15:02.123456Z  INFO brindel: A main task closed\n"},
        {Level::Debug, "2025-01-31T09:15:02.123456Z DEBUG brindel: A main task closed\n"},
        {Level::Trace, "2025-01-31T09:15:02.123456Z TRACE brindel: A main task closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(text_line(c.level, target::main, "A main task closed", {}, false), c.line);
    }
    // Values are written bare: a text with a space, such as "lab run", gets no quotes. A field may
    // be called "target" too, since the log target appears here without a name.
    EXPECT_EQ(text_line(Level::Info, target::walker, "Starting",
                        {{"target", "192.0.2.1:6001"}, {"sessions", 10u}, {"offset", -5}, {"tag", "lab run"}},
                        false),
              "2025-01-31T09:15:02.123456Z  INFO brindel::walker: Starting target=192.0.2.1:6001 sessions=10 "
              "offset=-5 tag=lab run\n");
}

TEST(log_format, text_line_with_colour) {
    EXPECT_EQ(text_line(Level::Info, target::main, "A main task closed", {}, true),
              "\x1b[2m2025-01-31T09:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m brindel: A main task closed\n");
    // The stamp is dim, the level has a colour of its own and field names are italic; target,
    // message, "=" and values stay plain. Each style is reset right after its piece, and a level's
    // padding space sits inside its colour, as in " INFO" above.
    EXPECT_EQ(text_line(Level::Error, target::bouncer, "Bouncer id 3 failed", {{"port", 6001u}, {"why", "x"}}, true),
              "\x1b[2m2025-01-31T09:15:02.123456Z\x1b[0m \x1b[31mERROR\x1b[0m brindel::bouncer: Bouncer id 3 failed "
              "\x1b[3mport\x1b[0m=6001 \x1b[3mwhy\x1b[0m=x\n");
    EXPECT_EQ(text_line(Level::Trace, target::walker, "t", {}, true),
              "\x1b[2m2025-01-31T09:15:02.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m brindel::walker: t\n");
}

TEST(log_format, an_absent_optional_field_is_left_out_of_both_forms) {
    const std::optional<std::string> none;
    const std::optional<std::string> lab = "lab1";
    EXPECT_EQ(text_line(Level::Info, target::bouncer, "Starting server", {{"port", 7u}, {"tag", none}}, false),
              "2025-01-31T09:15:02.123456Z  INFO brindel::bouncer: Starting server port=7\n");
    EXPECT_EQ(text_line(Level::Info, target::bouncer, "Starting server", {{"port", 7u}, {"tag", lab}}, false),
              "2025-01-31T09:15:02.123456Z  INFO brindel::bouncer: Starting server port=7 tag=lab1\n");
    // The absent field comes first here, which shows that leaving it out leaves no stray comma
    // behind.
    EXPECT_EQ(json_line(Level::Info, target::bouncer, "Starting server", {{"tag", none}, {"port", 7u}}),
              R"({"timestamp":"2025-01-31T09:15:02.123456Z","level":"INFO","message":"Starting server",)"
              R"("port":7,"target":"brindel::bouncer"})"
              "\n");
}

// The fields stand between the message and the log target in the order given. Names are not made
// unique: a field called "target" gives the object that key twice, and a parser that keeps the
// last one gets the log target.
TEST(log_format, json_line) {
    EXPECT_EQ(json_line(Level::Info, target::main, "A main task closed", {}),
              R"({"timestamp":"2025-01-31T09:15:02.123456Z","level":"INFO","message":"A main task closed",)"
              R"("target":"brindel"})"
              "\n");
    // A field named "target" comes first, the log target last.
    EXPECT_EQ(json_line(Level::Warn, target::walker, "Starting",
                        {{"target", "192.0.2.1:6001"}, {"sessions", 10u}, {"offset", -5}}),
              R"({"timestamp":"2025-01-31T09:15:02.123456Z","level":"WARN","message":"Starting",)"
              R"("target":"192.0.2.1:6001","sessions":10,"offset":-5,"target":"brindel::walker"})"
              "\n");
    EXPECT_EQ(json_line(Level::Trace, target::bouncer, "q\"b\\s/ \n\t\x01\x1f \xc3\xa9",
                        {{"raw", std::string_view("a\0b", 3)}, {"max", UINT64_MAX}, {"min", INT64_MIN}}),
              R"({"timestamp":"2025-01-31T09:15:02.123456Z","level":"TRACE","message":"q\"b\\s/ \n\t\u0001\u001F )"
              "\xc3\xa9"
              R"(","raw":"a\u0000b","max":18446744073709551615,"min":-9223372036854775808,)"
              R"("target":"brindel::bouncer"})"
              "\n");
}

// Each call rewrites what changed since the last one: the whole text in a
// new second, the fraction digits within the same second.
TEST(log_format, a_timestamp_cache_follows_the_time_across_seconds) {
    // One cache serves all the cases, so their order matters: each starts from the text the one
    // before it left.
    detail::TimestampCache cache;
    const system_clock::time_point base = sample_time();
    struct Case {
        system_clock::time_point time;
        std::string_view text;
    };
    // The third case steps back within the second. The fourth has the same fraction as the third,
    // .000456, but a new second (.123456 + .877 = 1.000456), so comparing fractions alone would
    // miss the change. The fifth keeps the time of day and moves both day and month.
    const Case cases[] = {
        {base, sample_stamp},
        {base + microseconds{500}, "2025-01-31T09:15:02.123956Z"},
        {base - milliseconds{123}, "2025-01-31T09:15:02.000456Z"},
        {base + milliseconds{877}, "2025-01-31T09:15:03.000456Z"},
        {base + hours{24}, "2025-02-01T09:15:02.123456Z"},
        {base + hours{24} + microseconds{1}, "2025-02-01T09:15:02.123457Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cache.at(c.time), c.text);
    }
}

TEST(log_format, colour_only_on_a_terminal_without_no_color_or_a_dumb_term) {
    struct Case {
        bool terminal;
        const char* no_color;  // nullptr: unset
        const char* term;      // nullptr: unset
        bool colour;
    };
    // Any non-empty NO_COLOR turns colour off, even "0", while an empty one counts as unset. TERM
    // must be exactly "dumb" to do so; "dumber" or no TERM at all leaves colour on.
    const Case cases[] = {
        {true, nullptr, "xterm-256color", true}, {true, "", "xterm", true},     {true, nullptr, nullptr, true},
        {true, "1", "xterm", false},             {true, "0", "xterm", false},   {true, nullptr, "dumb", false},
        {true, "", "dumb", false},               {false, nullptr, "xterm", false}, {false, "", nullptr, false},
        {true, nullptr, "dumber", true},
    };
    for (const Case& c : cases) {
        // A null pointer cannot be formatted as a string, so unset variables are spelled out,
        // which also tells them from empty ones.
        SCOPED_TRACE(fmt::format("terminal={} NO_COLOR={} TERM={}", c.terminal, c.no_color ? c.no_color : "(unset)",
                                 c.term ? c.term : "(unset)"));
        // The variables' values come in as arguments, so the test need not change the process's
        // environment.
        EXPECT_EQ(detail::colour_wanted(c.terminal, c.no_color, c.term), c.colour);
    }
}

TEST(log_format, control_characters_of_messages_and_fields_are_written_out) {
    struct Case {
        const char* name;
        // A std::string, as one case has a NUL in the middle, where a plain C string would end.
        std::string text;
        std::string shown;
    };
    // Left as it is, a line break would let "fake_metric 1" pass for a line of its own. Quotes and
    // backslashes stay untouched, unlike in JSON. The last case holds U+061B, U+200D, U+202F,
    // U+2065 and U+206A, each just outside an escaped range, and a cut-off sequence, which is
    // copied through. Some literals are split because \x takes every hex digit that follows:
    // "\x9b2" would be read as one escape.
    const Case cases[] = {
        {"ordinary", "lab 1 \"quoted\" back\\slash \xc3\xa9", "lab 1 \"quoted\" back\\slash \xc3\xa9"},
        {"line breaks", "a\nfake_metric 1\r\nb", "a\\nfake_metric 1\\r\\nb"},
        {"tab, escape, nul, del", std::string("\t\x1b[31m\0\x7f", 8), "\\t\\x1b[31m\\x00\\x7f"},
        {"c1 control", "x\xc2\x9b" "2Jy\xc2\xa0", "x\\u{9b}2Jy\xc2\xa0"},
        {"right-to-left override", "lab\xe2\x80\xae" "1-bal", "lab\\u{202e}1-bal"},
        {"every bidirectional control",
         "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"
         "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u{61c}\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"their neighbours and a truncated one stay",
         "\xd8\x9b\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80",
         "\xd8\x9b\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fmt::memory_buffer line;
        // The same text serves as message and as field value, so one line shows that both are
        // escaped alike.
        const Field fields[] = {{"tag", std::string_view(c.text)}};
        detail::format_text_line(line, "2025-01-31T09:15:02.123456Z", Level::Info, "brindel", c.text, fields, false);
        EXPECT_EQ(fmt::to_string(line),
                  "2025-01-31T09:15:02.123456Z  INFO brindel: " + c.shown + " tag=" + c.shown + "\n");
    }
}

}  // namespace
}  // namespace brindel::log
