/*
 * Drives the rate limiter with hand-made millisecond times and checks its decision for each event.
 * The first five events of a one-second window pass; of the rest, the first in each millisecond is
 * marked for keeping its message, the others are skipped, and both kinds are counted. The count
 * and its time span come out with the first event of a later window or through take_suppressed,
 * and the message stored by keep is read back through example.
 */
#include "log/log_limit.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindel::log {
namespace {

using Kind = Admission::Kind;

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::Pass: return "Pass";
        case Kind::Keep: return "Keep";
        case Kind::Skip: return "Skip";
    }
    return "?";
}

constexpr std::int64_t t0 = 1'000'000;

struct Step {
    std::int64_t at;  // milliseconds after t0
    Kind kind;
    // A step that leaves these two out still asserts them: the event must report zero for both.
    std::uint64_t suppressed = 0;
    std::int64_t span_ms = 0;
};

void run_steps(Limiter& limiter, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("event " + std::to_string(i) + " at +" + std::to_string(s.at) + " ms");
        const Admission a = limiter.admit(t0 + s.at);
        EXPECT_EQ(kind_name(a.kind), kind_name(s.kind));
        EXPECT_EQ(a.suppressed, s.suppressed);
        EXPECT_EQ(a.span_ms, s.span_ms);
    }
}

TEST(log_limit, a_burst_passes_the_first_five_and_the_next_window_reports_the_rest) {
    Limiter limiter;
    // The passes at 0, 1, 1, 2 and 3 use up the window, and five events from 3 to 999 are
    // suppressed, so the event at 1000 reports 5 over 1000 ms. The window it opens also passes
    // five and suppresses one, and the event at 9000 reports that one over 9000 - 1000 = 8000 ms.
    run_steps(limiter, {
                           {0, Kind::Pass},
                           {1, Kind::Pass},
                           {1, Kind::Pass},
                           {2, Kind::Pass},
                           {3, Kind::Pass},
                           // Suppressed: the first one of each millisecond keeps its message.
                           {3, Kind::Keep},
                           {3, Kind::Skip},
                           {4, Kind::Keep},
                           {4, Kind::Skip},
                           {999, Kind::Keep},
                           // The window is one second from its first event.
                           {1000, Kind::Pass, 5, 1000},
                           {1000, Kind::Pass},
                           {1500, Kind::Pass},
                           {1999, Kind::Pass},
                           {1999, Kind::Pass},
                           {1999, Kind::Keep},
                           // A quiet spell: the next event reports how long it has been.
                           {9000, Kind::Pass, 1, 8000},
                           {9001, Kind::Pass},
                       });
}

TEST(log_limit, a_window_without_suppressed_events_reports_nothing) {
    Limiter limiter;
    // Unused passes do not carry over: the windows from 0 and 1000 take only three and two events,
    // yet the one from 2000 still suppresses its sixth. The event at 3005 reports it over 1005 ms.
    run_steps(limiter, {
                           {0, Kind::Pass},
                           {10, Kind::Pass},
                           {20, Kind::Pass},
                           {1000, Kind::Pass},
                           {1001, Kind::Pass},
                           {2000, Kind::Pass},
                           {2001, Kind::Pass},
                           {2002, Kind::Pass},
                           {2003, Kind::Pass},
                           {2004, Kind::Pass},
                           {2005, Kind::Keep},
                           {3005, Kind::Pass, 1, 1005},
                       });
}

TEST(log_limit, taking_the_count_at_the_end_leaves_nothing_for_the_next_window) {
    Limiter limiter;
    for (int i = 0; i < 12; ++i) limiter.admit(t0 + 100);
    std::int64_t span_ms = -1;
    EXPECT_EQ(limiter.take_suppressed(t0 + 350, span_ms), 7u);
    EXPECT_EQ(span_ms, 250);  // from the window's first event at +100
    EXPECT_EQ(limiter.take_suppressed(t0 + 400, span_ms), 0u);
    // Exactly 1000 ms after the window's first event, so a new window opens. The 7 would be
    // reported again here if taking them had not reset the count.
    run_steps(limiter, {{1100, Kind::Pass, 0, 0}});
}

TEST(log_limit, the_example_is_the_latest_kept_message_cut_at_a_character) {
    struct Case {
        std::string message;
        std::string example;
    };
    const std::string long_ascii(300, 'a');
    // "é" is two bytes; placed so that the cut would fall between them.
    const std::string straddling = std::string(example_capacity - 1, 'b') + "\xc3\xa9" + "tail";
    // In the straddling case only the first byte of é would still fit, so the whole character is
    // left out and the example ends one byte short of the capacity. The cases share a limiter, so
    // each message must fully replace the one before.
    const Case cases[] = {
        {"Bouncer id 3 deserialization failed", "Bouncer id 3 deserialization failed"},
        {"", ""},
        {long_ascii, std::string(example_capacity, 'a')},
        {straddling, std::string(example_capacity - 1, 'b')},
        {std::string(example_capacity, 'c'), std::string(example_capacity, 'c')},
    };
    Limiter limiter;
    std::array<char, example_capacity> out{};
    EXPECT_EQ(limiter.example(out), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        limiter.keep(c.message);
        EXPECT_EQ(limiter.example(out), c.example);
    }
}

// However the threads interleave, exactly the burst passes in one window and
// every other event is counted once.
TEST(log_limit, events_from_many_threads_are_each_passed_or_counted) {
    constexpr int threads = 4;
    constexpr int per_thread = 20'000;
    Limiter limiter;
    // Each thread writes only its own slot, and the slots are read after the joins, so plain
    // integers are enough.
    std::array<std::uint64_t, threads> passed{};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&limiter, &passed, t] {
            for (int i = 0; i < per_thread; ++i) {
                // The times stay less than a second apart, so no second window opens. They also
                // jump back from +499 to +0, and threads differ in progress, so the limiter sees
                // times out of order.
                const Admission a = limiter.admit(t0 + i % 500);
                if (a.kind == Kind::Pass) ++passed[static_cast<std::size_t>(t)];
                if (a.kind == Kind::Keep) limiter.keep("thread " + std::to_string(t));
            }
        });
    }
    for (std::thread& w : workers) w.join();
    std::uint64_t total_passed = 0;
    for (const std::uint64_t p : passed) total_passed += p;
    EXPECT_EQ(total_passed, limited_burst);
    std::int64_t span_ms = 0;
    EXPECT_EQ(limiter.take_suppressed(t0 + 500, span_ms), std::uint64_t{threads} * per_thread - limited_burst);
    std::array<char, example_capacity> out{};
    EXPECT_EQ(std::string(limiter.example(out)).rfind("thread ", 0), 0u);
}

}  // namespace
}  // namespace brindel::log
