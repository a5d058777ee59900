/*
 * Tests a logging module in layers, from pure functions up to the real output path. Table-driven
 * cases feed text to the filter parser and the timestamp, text and JSON formatters and compare
 * exact results. One fixture then installs a sink with a fixed clock and an in-memory writer, so
 * whole lines can be compared. The other runs the real installation with file descriptor 2
 * redirected to a temporary file and with a controlled environment. The installed sink and the
 * environment are process-wide state, so both fixtures undo their changes in TearDown.
 */
#include "log.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brindel::log {
namespace {

using namespace std::chrono;
using detail::Filter;
using detail::parse_filter;

// Tail of the warning for a bad level, kept in one place because both the parser table and the
// installation test compare the full message.
const std::string level_reason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

// 2025-01-31T09:15:02.123456789Z
system_clock::time_point sample_time() {
    // Ends in 789 nanoseconds on purpose, so that a formatter which rounds instead of cutting off
    // gives a different last digit.
    return sys_days{year{2025} / January / 31} + hours{9} + minutes{15} + seconds{2} + nanoseconds{123456789};
}

// Expected text for sample_time(): the fraction 123456789 is cut to 123456, where rounding would
// give 123457.
constexpr std::string_view sample_stamp = "2025-01-31T09:15:02.123456Z";

// One question put to a parsed filter, with the answer it must give.
struct Check {
    Level level;
    std::string_view target;
    bool enabled;
};

// A filter string with everything expected of it. The warnings are compared in order, and max is
// the value max_level() must report for the whole filter.
struct FilterCase {
    const char* text;
    std::vector<std::string> warnings;
    Level max;
    std::vector<Check> checks;
};

TEST(log, filter_directives) {
    const auto& walker = target::walker;
    const auto& bouncer = target::bouncer;
    const auto& main = target::main;
    // The rows fix these rules. Rejected directives are dropped with a warning, and if none
    // remain, info applies. The more specific target wins whatever the order, and for a repeated
    // target the later directive wins. Targets match by whole segments, so `brindel::walk` does
    // not cover `brindel::walker`. A bare target means trace. A directive with a span part is
    // accepted silently but enables nothing, and it still counts as a directive, so `[{x}]=trace`
    // alone gives Off rather than the info default. Spaces around directives and empty pieces
    // between commas are ignored.
    const FilterCase cases[] = {
        {"", {}, Level::Info,
         {{Level::Error, main, true}, {Level::Warn, walker, true}, {Level::Info, bouncer, true},
          {Level::Debug, main, false}, {Level::Trace, walker, false}}},
        {"brindel::walker=trace", {}, Level::Trace,
         {{Level::Trace, walker, true}, {Level::Error, walker, true}, {Level::Error, main, false},
          {Level::Info, bouncer, false}}},
        {"not a directive!", {"ignoring `not a directive!`: invalid filter directive"}, Level::Info,
         {{Level::Info, main, true}, {Level::Debug, main, false}}},
        {"brindel=loud", {"ignoring `brindel=loud`: " + level_reason}, Level::Info,
         {{Level::Info, main, true}, {Level::Debug, main, false}}},
        {"7", {"ignoring `7`: " + level_reason}, Level::Info, {{Level::Info, walker, true}}},
        {"=debug", {"ignoring `=debug`: invalid filter directive"}, Level::Info, {{Level::Debug, main, false}}},
        {"brindel[span=debug", {"ignoring `brindel[span=debug`: invalid span filter"}, Level::Info,
         {{Level::Info, main, true}}},
        {"[{}]=debug", {"ignoring `[{}]=debug`: invalid span filter"}, Level::Info, {{Level::Info, main, true}}},
        {"info,brindel=", {"ignoring `brindel=`: " + level_reason}, Level::Info, {{Level::Debug, main, false}}},
        {"0", {}, Level::Off, {{Level::Error, main, false}}},
        {"1", {}, Level::Error, {{Level::Error, main, true}, {Level::Warn, main, false}}},
        {"2", {}, Level::Warn, {{Level::Warn, main, true}, {Level::Info, main, false}}},
        {"3", {}, Level::Info, {{Level::Info, main, true}, {Level::Debug, main, false}}},
        {"4", {}, Level::Debug, {{Level::Debug, main, true}, {Level::Trace, main, false}}},
        {"5", {}, Level::Trace, {{Level::Trace, main, true}}},
        {"DeBuG", {}, Level::Debug, {{Level::Debug, bouncer, true}, {Level::Trace, bouncer, false}}},
        {"brindel::walker=TrAcE", {}, Level::Trace, {{Level::Trace, walker, true}}},
        {"off", {}, Level::Off, {{Level::Error, main, false}, {Level::Error, walker, false}}},
        {"OFF,brindel::bouncer=warn", {}, Level::Warn,
         {{Level::Warn, bouncer, true}, {Level::Error, walker, false}}},
        {"warn,brindel::walker=debug", {}, Level::Debug,
         {{Level::Debug, walker, true}, {Level::Trace, walker, false}, {Level::Warn, main, true},
          {Level::Info, main, false}, {Level::Warn, bouncer, true}, {Level::Info, bouncer, false}}},
        {"brindel::walker=debug,warn", {}, Level::Debug,
         {{Level::Debug, walker, true}, {Level::Info, main, false}}},
        {"brindel=error,brindel::walker=trace", {}, Level::Trace,
         {{Level::Trace, walker, true}, {Level::Warn, target::aggregator, false}, {Level::Error, main, true}}},
        {"brindel::walker=off,debug", {}, Level::Debug, {{Level::Error, walker, false}, {Level::Debug, main, true}}},
        {"brindel=debug,brindel=warn", {}, Level::Warn, {{Level::Warn, main, true}, {Level::Info, main, false}}},
        {"brindel::walk=trace", {}, Level::Trace, {{Level::Trace, walker, false}, {Level::Error, main, false}}},
        {"brindel::bouncer", {}, Level::Trace, {{Level::Trace, bouncer, true}, {Level::Error, main, false}}},
        {"brindel[span{field=1}]=debug", {}, Level::Off, {{Level::Error, main, false}, {Level::Debug, main, false}}},
        {"[{x}]=trace", {}, Level::Off, {{Level::Error, walker, false}}},
        {"info,[{x}]=trace", {}, Level::Info, {{Level::Info, main, true}, {Level::Trace, main, false}}},
        {"[{a=1,b=2}]=trace,brindel=debug", {}, Level::Debug,
         {{Level::Debug, main, true}, {Level::Trace, main, false}}},
        {"brindel::walker[session]", {}, Level::Off, {{Level::Trace, walker, false}}},
        {" debug , brindel=warn ,,", {}, Level::Debug,
         {{Level::Debug, "other", true}, {Level::Info, walker, false}, {Level::Warn, walker, true}}},
        {"info,bogus=7,x y", {"ignoring `bogus=7`: " + level_reason, "ignoring `x y`: invalid filter directive"},
         Level::Info, {{Level::Info, main, true}, {Level::Debug, main, false}}},
    };
    for (const FilterCase& c : cases) {
        // Names the filter text in failure output, since the assertions are shared by the whole
        // table.
        SCOPED_TRACE(c.text);
        std::vector<std::string> warnings;
        const Filter filter = parse_filter(c.text, &warnings);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(filter.max_level(), c.max);
        for (const Check& check : c.checks) {
            // Both views are turned into std::string first because + does not join two
            // string_views.
            SCOPED_TRACE(std::string(check.target) + " " + std::string(detail::level_name(check.level)));
            EXPECT_EQ(filter.enabled(check.level, check.target), check.enabled);
        }
    }
}

TEST(log, timestamps_are_utc_with_six_fraction_digits) {
    struct Case {
        system_clock::time_point time;
        std::string_view text;
    };
    // The last row lies before the epoch, at -3599.999993 seconds. Rounding toward zero would give
    // second -3599, or 23:00:01, and a negative fraction; the expected 23:00:00.000007 needs
    // rounding down. The epoch row checks that a zero fraction still prints six digits, and the
    // 2024 row covers a leap day.
    const Case cases[] = {
        {sample_time(), sample_stamp},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
        {sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
         "2024-02-29T23:59:59.999999Z"},
        {sys_days{year{1969} / December / 31} + hours{23} + microseconds{7}, "1969-12-31T23:00:00.000007Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Holds exactly the timestamp with no terminating null, so the view below takes its length
        // from the array. The comparison therefore also ties timestamp_size to the 27 characters
        // of the expected text.
        std::array<char, detail::timestamp_size> out{};
        detail::format_timestamp(c.time, out);
        EXPECT_EQ(std::string_view(out.data(), out.size()), c.text);
    }
}

// Formats one text line with the fixed stamp and returns it as a string for comparison.
std::string text_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields, bool colour) {
    fmt::memory_buffer out;
    // The formatter has to discard what the buffer already holds; if it appended instead, every
    // expected line would fail with "stale" in front.
    out.append(std::string_view("stale"));
    detail::format_text_line(out, sample_stamp, level, target, message, fields, colour);
    return fmt::to_string(out);
}

// JSON counterpart of text_line(), with the same leftover content in the buffer to show that it is
// replaced.
std::string json_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields) {
    fmt::memory_buffer out;
    out.append(std::string_view("stale"));
    detail::format_json_line(out, sample_stamp, level, target, message, fields);
    return fmt::to_string(out);
}

TEST(log, text_line_without_colour) {
    struct Case {
        Level level;
        const char* line;
    };
    // Level names are right-aligned in five columns, so WARN and INFO have two spaces before them
    // and the other names one.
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
    // Fields follow the message in the order given, and values are written as they are: `tag=lab
    // run` gets no quotes despite the space.
    EXPECT_EQ(text_line(Level::Info, target::walker, "Starting",
                        {{"target", "192.0.2.1:6001"}, {"sessions", 10u}, {"offset", -5}, {"tag", "lab run"}},
                        false),
              "2025-01-31T09:15:02.123456Z  INFO brindel::walker: Starting target=192.0.2.1:6001 sessions=10 "
              "offset=-5 tag=lab run\n");
}

TEST(log, text_line_with_colour) {
    // The padding of a short level name sits inside the coloured part, so the escape code comes
    // before " INFO". Each styled piece is closed by its own reset, leaving the target and message
    // plain.
    EXPECT_EQ(text_line(Level::Info, target::main, "A main task closed", {}, true),
              "\x1b[2m2025-01-31T09:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m brindel: A main task closed\n");
    // Only the field name is styled; the equals sign and the value come after the reset.
    EXPECT_EQ(text_line(Level::Error, target::bouncer, "Bouncer id 3 failed", {{"port", 6001u}, {"why", "x"}}, true),
              "\x1b[2m2025-01-31T09:15:02.123456Z\x1b[0m \x1b[31mERROR\x1b[0m brindel::bouncer: Bouncer id 3 failed "
              "\x1b[3mport\x1b[0m=6001 \x1b[3mwhy\x1b[0m=x\n");
    EXPECT_EQ(text_line(Level::Trace, target::walker, "t", {}, true),
              "\x1b[2m2025-01-31T09:15:02.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m brindel::walker: t\n");
}

TEST(log, an_absent_optional_field_is_left_out_of_both_forms) {
    const std::optional<std::string> none;
    const std::optional<std::string> lab = "lab1";
    EXPECT_EQ(text_line(Level::Info, target::bouncer, "Starting server", {{"port", 7u}, {"tag", none}}, false),
              "2025-01-31T09:15:02.123456Z  INFO brindel::bouncer: Starting server port=7\n");
    EXPECT_EQ(text_line(Level::Info, target::bouncer, "Starting server", {{"port", 7u}, {"tag", lab}}, false),
              "2025-01-31T09:15:02.123456Z  INFO brindel::bouncer: Starting server port=7 tag=lab1\n");
    // The absent field is placed first here, so a stray or doubled comma before "port" would show
    // up.
    EXPECT_EQ(json_line(Level::Info, target::bouncer, "Starting server", {{"tag", none}, {"port", 7u}}),
              R"({"timestamp":"2025-01-31T09:15:02.123456Z","level":"INFO","message":"Starting server",)"
              R"("port":7,"target":"brindel::bouncer"})"
              "\n");
}

TEST(log, json_line) {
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

// Installs a sink with a fixed clock that collects lines, and removes it afterwards.
class LogSink : public ::testing::Test {
protected:
    // Within this fixture the name hides the namespace's install(Format). Unlike that function, it
    // can be called again while a sink is installed, which call_site_keeps_its_decision relies on.
    // Parser warnings are not collected.
    void install(std::string_view filter, Format format = Format::Text) {
        detail::Sink sink;
        sink.filter = parse_filter(filter, nullptr);
        sink.format = format;
        sink.colour = false;
        // The sink keeps a pointer to this fixture, so it must be uninstalled before the fixture
        // is destroyed; TearDown does that.
        sink.write = [this](std::string_view line) { lines.emplace_back(line); };
        sink.now = [] { return sample_time(); };
        detail::install_sink(std::move(sink));
    }
    void TearDown() override { detail::uninstall(); }

    std::vector<std::string> lines;
};

// Arguments of a disabled event must not be evaluated. The counter rises only in the INFO calls,
// giving 1, 2, 3; if the DEBUG calls evaluated it too, the total would be 6 and the lines would
// read 2, 4, 6.
TEST_F(LogSink, disabled_call_site_never_reaches_the_sink) {
    install("info");
    int evaluated = 0;
    const auto count = [&] { return ++evaluated; };
    for (int i = 0; i < 3; ++i) {
        BRINDEL_DEBUG(target::walker, "Walker {} sent", count());
        BRINDEL_INFO(target::walker, "Walker {} sent", count());
    }
    EXPECT_EQ(evaluated, 3);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "2025-01-31T09:15:02.123456Z  INFO brindel::walker: Walker 1 sent\n",
                         "2025-01-31T09:15:02.123456Z  INFO brindel::walker: Walker 2 sent\n",
                         "2025-01-31T09:15:02.123456Z  INFO brindel::walker: Walker 3 sent\n",
                     }));
}

TEST_F(LogSink, events_carry_fields_in_json) {
    install("brindel::walker=debug", Format::Json);
    // The field list is wrapped in parentheses because the preprocessor would otherwise split it
    // at the commas inside the braces.
    BRINDEL_LOG_FIELDS(Level::Debug, target::walker, ({"target", "192.0.2.1:6001"}, {"sessions", 2u}), "Walker {}",
                       7);
    // The filter names only `brindel::walker`, which does not cover the parent target `brindel`,
    // so this event must leave no line.
    BRINDEL_LOG_FIELDS(Level::Info, target::main, ({"x", 1}), "Not for brindel");
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"({"timestamp":"2025-01-31T09:15:02.123456Z","level":"DEBUG","message":"Walker 7",)"
                         R"("target":"192.0.2.1:6001","sessions":2,"target":"brindel::walker"})"
                         "\n"});
}

// The same call site is asked before and after installation. Its first "no" must not be
// remembered, or events tried too early would silence that site for good.
TEST_F(LogSink, nothing_is_enabled_or_cached_before_installation) {
    const CallSite site(Level::Info, target::main);
    EXPECT_FALSE(site.enabled());
    EXPECT_FALSE(enabled(Level::Error, target::main));
    EXPECT_EQ(detail::max_level(), Level::Off);
    install("info");
    EXPECT_TRUE(site.enabled());
    EXPECT_TRUE(enabled(Level::Info, target::main));
    EXPECT_EQ(detail::max_level(), Level::Info);
}

// Once asked with a sink installed, a call site sticks to its answer. The first pair of checks has
// to come before the second install, since asking is what fixes the decision. Only `loud` proves
// the point: under "off" a fresh decision would be false for both.
TEST_F(LogSink, call_site_keeps_its_decision) {
    install("warn");
    const CallSite quiet(Level::Info, target::main);
    const CallSite loud(Level::Warn, target::main);
    EXPECT_FALSE(quiet.enabled());
    EXPECT_TRUE(loud.enabled());
    install("off");
    EXPECT_FALSE(quiet.enabled());
    EXPECT_TRUE(loud.enabled());
}

// Runs install() with the given environment, capturing what reaches file descriptor 2.
class Installed : public ::testing::Test {
protected:
    // Starts from a known state: no sink, neither variable set, and standard error going to a
    // temporary file. If an assertion here fails, the test body is skipped but TearDown still
    // runs, so it has to cope with a half-finished setup.
    void SetUp() override {
        // A sink left installed would make the install() under test throw.
        detail::uninstall();
        for (const char* name : {"BRINDEL_LOG", "NO_COLOR"}) {
            const char* v = std::getenv(name);
            // The value is copied before unsetenv, after which the pointer from getenv may no
            // longer be valid. An empty optional records that the variable was not set, as
            // distinct from set to an empty string.
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        // Must be a writable array, because mkstemp replaces the X characters in place.
        char path[] = "/tmp/log_test_XXXXXX";
        file = mkstemp(path);
        ASSERT_GE(file, 0);
        // The name is removed at once; the file itself lives until its last descriptor is closed,
        // so nothing is left behind even if the test crashes.
        unlink(path);
        // Keeps a second descriptor for the real standard error, since dup2 below closes the
        // original descriptor 2.
        saved_stderr = dup(STDERR_FILENO);
        ASSERT_GE(saved_stderr, 0);
        // Descriptor 2 and `file` now share one open file and therefore one file offset, which
        // affects how captured() reads and how the file is reset between cases.
        ASSERT_GE(dup2(file, STDERR_FILENO), 0);
    }
    void TearDown() override {
        restore_stderr();
        detail::uninstall();
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                // Absent before the test, so a value set by the test body has to be removed, not
                // merely left alone.
                unsetenv(name);
            }
        }
        if (file >= 0) close(file);
    }
    // Does nothing if standard error was never redirected. Resetting the member to -1 makes a
    // repeated call harmless too.
    void restore_stderr() {
        if (saved_stderr >= 0) {
            dup2(saved_stderr, STDERR_FILENO);
            close(saved_stderr);
            saved_stderr = -1;
        }
    }
    // Everything written to standard error so far.
    std::string captured() {
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            // pread takes its own position and leaves the shared offset alone; a plain read from
            // the start would move the place where the next log line is written. For 5000 bytes
            // the loop gets 4096, then 904, then 0 and stops.
            const ssize_t n = pread(file, chunk, sizeof chunk, at);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

    // The names point to string literals, so storing the bare pointers is enough; the values are
    // owned copies.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    // In this and the next member, -1 means no descriptor is held, which TearDown checks before
    // closing.
    int file = -1;
    int saved_stderr = -1;
};

TEST_F(Installed, invalid_filter_is_reported_once_and_info_applies) {
    setenv("BRINDEL_LOG", "brindel=verbose", 1);
    install(Format::Text);
    // Comparing the entire capture, not searching in it, is what shows the warning appears once
    // and nothing else is written.
    EXPECT_EQ(captured(), "ignoring `brindel=verbose`: " + level_reason + "\n");
    EXPECT_TRUE(enabled(Level::Info, target::main));
    EXPECT_FALSE(enabled(Level::Debug, target::main));
}

TEST_F(Installed, second_installation_fails) {
    install(Format::Text);
    try {
        install(Format::Json);
        // Reached only if the second install() returns normally. An exception of another type is
        // not caught here and fails the test through the framework.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to set global default subscriber");
    }
}

TEST_F(Installed, json_lines_reach_standard_error_whole) {
    setenv("BRINDEL_LOG", "brindel::output=trace", 1);
    install(Format::Json);
    BRINDEL_TRACE(target::output, "Report {}", "line");
    const std::string text = captured();
    const std::string head = R"({"timestamp":")";
    // Guards the index and substr calls below, which need the opening text and a full timestamp to
    // be present.
    ASSERT_GT(text.size(), head.size() + detail::timestamp_size) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The real clock is in use, so the timestamp cannot be compared as a whole. Its fixed width
    // lets the test check its last character and then everything after it exactly.
    EXPECT_EQ(text[head.size() + detail::timestamp_size - 1], 'Z');
    EXPECT_EQ(text.substr(head.size() + detail::timestamp_size),
              R"(","level":"TRACE","message":"Report line","target":"brindel::output"})"
              "\n");
}

TEST_F(Installed, no_color_set_non_empty_removes_colour) {
    struct Case {
        const char* no_color;  // nullptr: unset
        bool coloured;
    };
    // An empty NO_COLOR counts the same as an unset one; only a non-empty value turns colour off.
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
        // Each case needs its own installation, and a second install() without this would throw.
        detail::uninstall();
        if (c.no_color) {
            setenv("NO_COLOR", c.no_color, 1);
        } else {
            unsetenv("NO_COLOR");
        }
        ASSERT_EQ(ftruncate(file, 0), 0);
        // Truncating does not move the offset shared with descriptor 2. Without the rewind, the
        // next line would be written at the old position, with null bytes filling the gap before
        // it.
        ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
        install(Format::Text);
        BRINDEL_WARN(target::main, "Colour check");
        const std::string text = captured();
        // Without colour the two leading spaces are the separator and the padding of WARN; with
        // colour the escape code stands between them.
        const std::string tail = c.coloured ? " \x1b[33m WARN\x1b[0m brindel: Colour check\n" : "  WARN brindel: Colour check\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        // Searches the full line, so an escape code around the timestamp, which the tail
        // comparison does not reach, is noticed as well.
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured);
    }
}

TEST_F(Installed, lines_from_many_threads_stay_whole) {
    // Keeps escape codes out of the lines, so that the fixed prefix below matches.
    setenv("NO_COLOR", "1", 1);
    install(Format::Text);
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    // Long lines make it likelier that a line written in pieces gets mixed with another thread's
    // output.
    const std::string payload(3000, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest
        // can be captured by reference, as the threads are joined before those variables go away.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) BRINDEL_INFO(target::walker, "T{} {}", t, payload);
        });
    }
    for (std::thread& w : workers) w.join();
    const std::string text = captured();
    int counts[threads] = {};
    std::size_t at = 0;
    int lines = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(text.data() + at, end - at);
        // substr throws if the start lies past the end, so the start is capped for a line shorter
        // than a timestamp.
        const std::string_view tail = line.substr(std::min(line.size(), detail::timestamp_size));
        const std::string_view head = "  INFO brindel::walker: T";
        ASSERT_EQ(tail.substr(0, head.size()), head);
        // Reads a single digit, which limits the test to ten threads.
        const int t = tail[head.size()] - '0';
        ASSERT_TRUE(t >= 0 && t < threads);
        // The rest of the line must be exactly one payload, so text missing from it or mixed in
        // from another thread fails here.
        EXPECT_EQ(tail.substr(head.size() + 1), " " + payload);
        ++counts[t];
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, threads * per_thread);
    // The order of lines between threads is left open; only the count per thread is fixed, 200
    // each and 800 in total.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(counts[t], per_thread);
}

}  // namespace
}  // namespace brindel::log
