/*
 * Tests logging from the macros down to the output, in two setups. LogSink installs a sink that
 * stores lines directly and takes its time from a variable, so filters, call-site decisions and
 * rate limits can be checked to the millisecond. Installed uses the public install with
 * environment variables set by the test and descriptor 2 pointed at a temporary file or a
 * pseudo-terminal. The sink is process-wide state: both fixtures remove it at the end, and the
 * public install refuses to run while one is in place.
 */
#include "log/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brindel::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using detail::parse_filter;

constexpr auto patience = 10s;  // far beyond what any wait here needs

// 2025-01-31T09:15:02.123456789Z
system_clock::time_point sample_time() {
    return sys_days{year{2025} / January / 31} + hours{9} + minutes{15} + seconds{2} + nanoseconds{123456789};
}

// The line without its timestamp (and the space after it, or the JSON text
// before it) and without its newline.
std::string untimed(std::string_view line) {
    constexpr std::string_view json_head = R"({"timestamp":")";
    // The line must be at least as long as the cut. For JSON the cut falls between the timestamp's
    // Z and its closing quote, which is why expected JSON texts begin with `","level"`. In text
    // form the level's padding stays, so INFO and WARN keep a leading space.
    line.remove_prefix(line.starts_with(json_head) ? json_head.size() + detail::timestamp_size
                                                   : detail::timestamp_size + 1);
    if (line.ends_with('\n')) line.remove_suffix(1);
    return std::string(line);
}

// Installs a sink that collects lines on a clock the test moves, and removes it afterwards.
class LogSink : public ::testing::Test {
protected:
    // May be called again over an earlier sink, unlike the public install. No queue is involved: a
    // line is in `lines` by the time the logging statement returns.
    void install(std::string_view filter, Format format = Format::Text) {
        detail::Sink sink;
        sink.filter = parse_filter(filter, nullptr);
        sink.format = format;
        sink.colour = false;
        sink.write = [this](std::string_view line) { lines.emplace_back(line); };
        sink.now = [this] { return clock; };
        detail::install_sink(std::move(sink));
    }
    // Needed before the fixture goes away, because the sink's callbacks point into it.
    void TearDown() override { detail::uninstall(); }

    // The lines without timestamps, keeping only those that contain `needle`.
    std::vector<std::string> messages(std::string_view needle = "") const {
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.find(needle) != std::string::npos) found.push_back(untimed(line));
        return found;
    }

    // Stands still until a test moves it, so events logged without a step in between share one
    // millisecond.
    system_clock::time_point clock = sample_time();
    std::vector<std::string> lines;
};

TEST_F(LogSink, disabled_call_site_never_reaches_the_sink) {
    install("info");
    int evaluated = 0;
    const auto count = [&] { return ++evaluated; };
    for (int i = 0; i < 3; ++i) {
        BRINDEL_DEBUG(target::walker, "Walker {} sent", count());
        BRINDEL_INFO(target::walker, "Walker {} sent", count());
        BRINDEL_DEBUG_LIMITED(target::walker, "Walker {} limited", count());
    }
    // One evaluation for each INFO statement. An evaluation by either DEBUG form would raise the
    // count and shift the numbers in the lines below.
    EXPECT_EQ(evaluated, 3);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "2025-01-31T09:15:02.123456Z  INFO brindel::walker: Walker 1 sent\n",
                         "2025-01-31T09:15:02.123456Z  INFO brindel::walker: Walker 2 sent\n",
                         "2025-01-31T09:15:02.123456Z  INFO brindel::walker: Walker 3 sent\n",
                     }));
}

TEST_F(LogSink, events_carry_fields_in_json) {
    install("brindel::walker=debug", Format::Json);
    // The field list needs its parentheses: the preprocessor does not treat braces as grouping, so
    // each comma would begin a new macro argument.
    BRINDEL_LOG_FIELDS(Level::Debug, target::walker, ({"target", "192.0.2.1:6001"}, {"sessions", 2u}), "Walker {}",
                       7);
    BRINDEL_LOG_FIELDS(Level::Info, target::main, ({"x", 1}), "Not for brindel");
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"({"timestamp":"2025-01-31T09:15:02.123456Z","level":"DEBUG","message":"Walker 7",)"
                         R"("target":"192.0.2.1:6001","sessions":2,"target":"brindel::walker"})"
                         "\n"});
}

TEST_F(LogSink, nothing_is_enabled_or_cached_before_installation) {
    // Created and asked before installation, then asked again after it. A "no" given while there
    // is no sink must not be remembered, or statements that run early would stay silent for good.
    const CallSite site(Level::Info, target::main);
    EXPECT_FALSE(site.enabled());
    EXPECT_FALSE(enabled(Level::Error, target::main));
    EXPECT_EQ(detail::max_level(), Level::Off);
    install("info");
    EXPECT_TRUE(site.enabled());
    EXPECT_TRUE(enabled(Level::Info, target::main));
    EXPECT_EQ(detail::max_level(), Level::Info);
}

TEST_F(LogSink, call_site_keeps_its_decision) {
    install("warn");
    const CallSite quiet(Level::Info, target::main);
    const CallSite loud(Level::Warn, target::main);
    EXPECT_FALSE(quiet.enabled());
    EXPECT_TRUE(loud.enabled());
    // The new filter allows nothing, but both sites were already asked under "warn" and keep that
    // answer. Only `loud` can show this, since for `quiet` the two filters agree.
    install("off");
    EXPECT_FALSE(quiet.enabled());
    EXPECT_TRUE(loud.enabled());
}

// One statement hit by a flood, one event per millisecond: the first five of
// the second pass, the rest are counted, and the first event of the next
// second reports them with the last one's message before its own line.
TEST_F(LogSink, a_limited_statement_passes_five_a_second_and_then_reports_the_rest) {
    install("info");
    // The statement sits in a lambda so that all calls come from the same place in the code and
    // share one limit. Separate statements would each have their own.
    const auto junk = [](int i) {
        BRINDEL_LOG_FIELDS_LIMITED(Level::Error, target::bouncer, ({"port", 6001u}),
                                   "Bouncer id 3 deserialization failed on packet from 127.0.0.1:{}", 40000 + i);
    };
    // Events 0 to 4 pass and 5 to 8 are suppressed. Each of those four has a millisecond to
    // itself, so each message is kept and the last, ending in 40008, becomes the example.
    for (int i = 0; i < 9; ++i) {
        junk(i);
        clock += 1ms;
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "ERROR brindel::bouncer: Bouncer id 3 deserialization failed on packet from "
                              "127.0.0.1:40000 port=6001",
                              "ERROR brindel::bouncer: Bouncer id 3 deserialization failed on packet from "
                              "127.0.0.1:40001 port=6001",
                              "ERROR brindel::bouncer: Bouncer id 3 deserialization failed on packet from "
                              "127.0.0.1:40002 port=6001",
                              "ERROR brindel::bouncer: Bouncer id 3 deserialization failed on packet from "
                              "127.0.0.1:40003 port=6001",
                              "ERROR brindel::bouncer: Bouncer id 3 deserialization failed on packet from "
                              "127.0.0.1:40004 port=6001",
                          }));
    lines.clear();
    // The span is measured from the window's first event at +0, hence 1.5s. The report comes
    // without the statement's fields, so port is missing from it.
    clock = sample_time() + 1500ms;
    junk(100);
    junk(101);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "ERROR brindel::bouncer: Suppressed 4 similar lines in the last 1.5s; last: Bouncer "
                              "id 3 deserialization failed on packet from 127.0.0.1:40008",
                              "ERROR brindel::bouncer: Bouncer id 3 deserialization failed on packet from "
                              "127.0.0.1:40100 port=6001",
                              "ERROR brindel::bouncer: Bouncer id 3 deserialization failed on packet from "
                              "127.0.0.1:40101 port=6001",
                          }));
}

// Within one millisecond only the first suppressed event's arguments are
// evaluated, to keep its message; the others cost no formatting at all.
TEST_F(LogSink, suppressed_events_are_formatted_once_a_millisecond) {
    install("debug");
    int evaluated = 0;
    const auto count = [&] { return ++evaluated; };
    const auto flood = [&] { BRINDEL_DEBUG_LIMITED(target::walker, "Walker {} invalid key", count()); };
    for (int i = 0; i < 20; ++i) flood();
    // Five that pass and one kept example; the other 14 of the 20 are only counted.
    EXPECT_EQ(evaluated, 6);
    clock += 1ms;
    for (int i = 0; i < 20; ++i) flood();
    // The five passes are used up, so the new millisecond evaluates one event for its example and
    // counts all 20.
    EXPECT_EQ(evaluated, 7);
    clock += 1s;
    flood();
    // This event is 1001 ms after the first and opens a new window. The report adds up 15 + 20 =
    // 35 and shows the text stored at evaluation 7, without evaluating anything again.
    EXPECT_EQ(evaluated, 8);
    EXPECT_EQ(messages("Suppressed"), std::vector<std::string>{"DEBUG brindel::walker: Suppressed 35 similar lines "
                                                               "in the last 1.0s; last: Walker 7 invalid key"});
}

// A burst that nothing follows is reported when the process flushes its log at the end.
TEST_F(LogSink, flush_reports_what_is_still_suppressed) {
    install("info", Format::Json);
    // Bursts 0 to 4 pass and 5 to 7 wait in the count. The clock ends at 800 ms, still inside the
    // window, so no later event brings out the report: the flush does, with a span of 0.8s.
    for (int i = 0; i < 8; ++i) {
        BRINDEL_WARN_LIMITED(target::aggregator, "Burst {}", i);
        clock += 100ms;
    }
    EXPECT_EQ(messages("Suppressed").size(), 0u);
    EXPECT_TRUE(flush(patience));
    EXPECT_EQ(messages("Burst"),
              (std::vector<std::string>{
                  R"(","level":"WARN","message":"Burst 0","target":"brindel::aggregator"})",
                  R"(","level":"WARN","message":"Burst 1","target":"brindel::aggregator"})",
                  R"(","level":"WARN","message":"Burst 2","target":"brindel::aggregator"})",
                  R"(","level":"WARN","message":"Burst 3","target":"brindel::aggregator"})",
                  R"(","level":"WARN","message":"Burst 4","target":"brindel::aggregator"})",
                  R"(","level":"WARN","message":"Suppressed 3 similar lines in the last 0.8s; last: Burst 7",)"
                  R"("target":"brindel::aggregator"})",
              }));
    lines.clear();
    // The first flush took the count with it, so the second finds nothing to report.
    EXPECT_TRUE(flush(patience));
    EXPECT_EQ(messages("Burst"), std::vector<std::string>{});
}

// Runs install() with the given environment, capturing what reaches file descriptor 2.
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        detail::uninstall();
        for (const char* name : {"BRINDEL_LOG", "NO_COLOR", "TERM"}) {
            const char* v = std::getenv(name);
            // Copied, because getenv's pointer may not outlast the unsetenv that follows. An unset
            // variable is kept as nullopt, so TearDown can tell it from an empty one.
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        char path[] = "/tmp/log_test_XXXXXX";
        file = mkstemp(path);
        ASSERT_GE(file, 0);
        // Only the name goes; the file lives on through its descriptors and vanishes when the last
        // one is closed, even if the test dies.
        unlink(path);
        saved_stderr = dup(STDERR_FILENO);
        ASSERT_GE(saved_stderr, 0);
        // Both descriptors now share one file offset, which clear() and captured() have to
        // respect.
        ASSERT_GE(dup2(file, STDERR_FILENO), 0);
    }
    void TearDown() override {
        // Flushed while descriptor 2 is still redirected, so that late lines do not end up on the
        // real standard error.
        EXPECT_TRUE(flush(patience));
        restore_stderr();
        detail::uninstall();
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        if (file >= 0) close(file);
    }
    void restore_stderr() {
        if (saved_stderr >= 0) {
            dup2(saved_stderr, STDERR_FILENO);
            close(saved_stderr);
            // Makes a second call do nothing, just as when SetUp stopped before the descriptor was
            // saved.
            saved_stderr = -1;
        }
    }
    // Empties the file that standard error writes to.
    void clear() {
        // Truncating alone would leave the shared offset where it was, and the next write would
        // start after a gap of zero bytes.
        ASSERT_EQ(ftruncate(file, 0), 0);
        ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    }
    // Everything written to standard error so far, once the queue has drained.
    std::string captured() {
        EXPECT_TRUE(flush(patience));
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            // pread leaves the shared offset alone, so lines logged afterwards still go to the end
            // of the file.
            const ssize_t n = pread(file, chunk, sizeof chunk, at);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    int file = -1;
    int saved_stderr = -1;
};

// The lines of `text` without their timestamps; lines that do not start with one stay whole.
std::vector<std::string> untimed_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Messages about the filter come without a timestamp. A Z at the stamp's last position
        // with a space after it tells the two kinds apart.
        const bool stamped = line.size() > detail::timestamp_size && line[detail::timestamp_size - 1] == 'Z' &&
                             line[detail::timestamp_size] == ' ';
        out.push_back(stamped ? untimed(line) : line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

const std::string level_reason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

TEST_F(Installed, a_filter_that_says_nothing_usable_is_reported) {
    const std::string no_valid = "BRINDEL_LOG has no valid directive; logging at the default level, info";
    const std::string no_target =
        "BRINDEL_LOG names no target this program logs under (brindel, brindel::walker, brindel::bouncer, "
        "brindel::aggregator, brindel::output); nothing will be logged";
    struct Case {
        const char* filter;  // nullptr: unset
        std::vector<std::string> lines;
        bool info;  // whether INFO events of brindel pass
    };
    // Without a single valid directive the default level applies and INFO passes; one valid
    // directive, as in "x y,info", prevents that fallback. A well-formed directive for an unknown
    // target counts as valid, so nothing is logged, and `brindel::walk` is unknown although
    // `brindel::walker` begins with it. "off" disables logging without a message, and an empty
    // filter acts like an unset one.
    const Case cases[] = {
        {"brindel=verbose", {"ignoring `brindel=verbose`: " + level_reason, no_valid}, true},
        {"=debug,x y",
         {"ignoring `=debug`: invalid filter directive", "ignoring `x y`: invalid filter directive", no_valid}, true},
        {"x y,info", {"ignoring `x y`: invalid filter directive"}, true},
        {"garbage", {no_target}, false},
        {"brindel::walk=trace,x y", {"ignoring `x y`: invalid filter directive", no_target}, false},
        {"off", {}, false},
        {"", {}, true},
        {nullptr, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter ? c.filter : "(unset)");
        // The old sink has to go before install(), the file must be empty of the previous case's
        // messages, and the variable must be set by the time install() runs.
        detail::uninstall();
        clear();
        if (c.filter) {
            setenv("BRINDEL_LOG", c.filter, 1);
        } else {
            unsetenv("BRINDEL_LOG");
        }
        install(Format::Text);
        EXPECT_EQ(untimed_lines(captured()), c.lines);
        EXPECT_EQ(enabled(Level::Info, target::main), c.info);
    }
}

TEST_F(Installed, second_installation_fails) {
    install(Format::Text);
    try {
        install(Format::Json);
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
    // Guards the indexing and the substr below, which would be out of range on a shorter text.
    ASSERT_GT(text.size(), head.size() + detail::timestamp_size) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    // This sink runs on the real clock, so the time itself is unknown and only what surrounds it
    // and the final Z are compared.
    EXPECT_EQ(text[head.size() + detail::timestamp_size - 1], 'Z');
    EXPECT_EQ(text.substr(head.size() + detail::timestamp_size),
              R"(","level":"TRACE","message":"Report line","target":"brindel::output"})"
              "\n");
}

// A pseudo-terminal put on file descriptor 2 for as long as it lives.
class Terminal {
public:
    // A failing step returns with ok_ still false, which the caller must check before relying on
    // descriptor 2. O_NOCTTY keeps the terminal from becoming the process's controlling one.
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0) return;
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);  // newlines as written, no "\r\n"
        tcsetattr(slave, TCSANOW, &raw);
        // Descriptor 2 keeps the terminal side open after the close below.
        ok_ = dup2(slave, STDERR_FILENO) >= 0;
        close(slave);
    }
    ~Terminal() {
        // Closes only the master side. Descriptor 2 goes on referring to the terminal until it is
        // pointed elsewhere, as the colour test does.
        if (master_ >= 0) close(master_);
    }
    // A copy would close the same descriptor a second time.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool ok() const { return ok_; }
    // What the terminal received up to and including the first newline.
    std::string line() {
        std::string text;
        const auto deadline = steady_clock::now() + patience;
        while (text.find('\n') == std::string::npos && steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            // Each wait lasts at most 100 ms, so the deadline is checked even if nothing arrives.
            // After it the text so far is returned, perhaps empty, and the caller has to check it.
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[1024];
            const ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int master_ = -1;
    bool ok_ = false;
};

TEST_F(Installed, colour_only_on_a_terminal_without_no_color_or_a_dumb_term) {
    struct Case {
        bool terminal;
        const char* no_color;  // nullptr: unset
        const char* term;
        bool coloured;
    };
    const Case cases[] = {
        {true, nullptr, "xterm", true}, {true, "", "xterm", true},       {true, "1", "xterm", false},
        {true, nullptr, "dumb", false}, {false, nullptr, "xterm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("terminal={} NO_COLOR={} TERM={}", c.terminal, c.no_color ? c.no_color : "(unset)",
                                 c.term));
        detail::uninstall();
        if (c.no_color) {
            setenv("NO_COLOR", c.no_color, 1);
        } else {
            unsetenv("NO_COLOR");
        }
        setenv("TERM", c.term, 1);
        std::string text;
        if (c.terminal) {
            Terminal terminal;
            ASSERT_TRUE(terminal.ok()) << "no pseudo-terminal";
            install(Format::Text);
            BRINDEL_WARN(target::main, "Colour check");
            // Flushed while descriptor 2 is still the terminal, otherwise the line could miss it.
            ASSERT_TRUE(flush(patience));
            text = terminal.line();
            // Back to the file before the terminal is closed at the end of this block, so the next
            // case starts from there.
            ASSERT_GE(dup2(file, STDERR_FILENO), 0);
        } else {
            clear();
            install(Format::Text);
            BRINDEL_WARN(target::main, "Colour check");
            text = captured();
        }
        // The time is real, so only the end of the line is compared. Of the two spaces in the
        // plain form, one is the separator and one pads WARN to five characters.
        const std::string tail = c.coloured ? " \x1b[33m WARN\x1b[0m brindel: Colour check\n"
                                            : "  WARN brindel: Colour check\n";
        ASSERT_GE(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        // Searches the whole text, so escape codes around the timestamp, which the tail does not
        // reach, are noticed too.
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured);
    }
}

// Four threads log 2.4 MB at once through the 256 KiB queue: what is written
// is whole lines, what did not fit is counted, and the two add up.
TEST_F(Installed, lines_from_many_threads_stay_whole_or_are_counted_as_dropped) {
    install(Format::Text);
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    const std::string payload(3000, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) BRINDEL_INFO(target::walker, "T{} {}", t, payload);
        });
    }
    for (std::thread& w : workers) w.join();
    const std::string text = captured();
    int written = 0;
    std::uint64_t dropped = 0;
    for (const std::string& line : untimed_lines(text)) {
        if (line.empty()) continue;
        const std::string drop_head = " WARN brindel: Dropped ";
        if (line.rfind(drop_head, 0) == 0) {
            std::size_t used = 0;
            // `used` is the number of digits read, so the wording after them can be checked
            // whatever the count. There may be several reports, so they are added up.
            dropped += std::stoull(line.substr(drop_head.size()), &used);
            EXPECT_EQ(line.substr(drop_head.size() + used), " log lines: standard error did not take them in time");
            continue;
        }
        const std::string head = " INFO brindel::walker: T";
        ASSERT_EQ(line.substr(0, head.size()), head);
        const int t = line[head.size()] - '0';
        ASSERT_TRUE(t >= 0 && t < threads);
        // Compared in full, so a line cut short or mixed with another one fails here.
        EXPECT_EQ(line.substr(head.size() + 1), " " + payload);
        ++written;
    }
    // Each of the 4 * 200 = 800 events must be found either as a line or in a report.
    EXPECT_EQ(static_cast<std::uint64_t>(written) + dropped, std::uint64_t{threads} * per_thread);
    // Without this, a run that dropped everything would balance as well.
    EXPECT_GT(written, 0);
}

}  // namespace
}  // namespace brindel::log
