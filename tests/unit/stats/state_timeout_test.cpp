// The state-timeout bracket: what a set of idle times and their outcomes
// says, the idle times of the next round, when it is settled, and the
// verdict block's lines, written out by hand.

#include "stats/state_timeout.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Adds the flows in the order given, each an idle time paired with whether its held reply came in.
// An empty list leaves a fresh bracket, as before the first round.
StateBracket bracket(const std::vector<std::pair<milliseconds, bool>>& flows) {
    StateBracket b;
    for (const auto& [idle, kept] : flows) b.add(idle, kept);
    return b;
}

// The kept bound is the longest idle time with a reply, the gone bound the shortest lost one above
// it. With 1 and 3 s kept and 2, 4 and 5 s lost, kept is 3 s and gone 4 s, while the loss at 2 s
// counts as contradicted.
TEST(state_timeout, a_reply_that_came_in_is_proof_and_one_that_did_not_is_only_a_hint) {
    struct Case {
        const char* name;
        std::vector<std::pair<milliseconds, bool>> flows;
        milliseconds kept;
        // Empty while no loss lies above the kept bound. A kept bound of 0 ms alone does not tell
        // "nothing measured" from "none came in".
        std::optional<milliseconds> gone;
        std::uint64_t contradicted;
    };
    const Case cases[] = {
        {"nothing measured", {}, 0ms, std::nullopt, 0},
        {"every reply came in", {{1000ms, true}, {2000ms, true}}, 2000ms, std::nullopt, 0},
        {"a clean step", {{1000ms, true}, {2000ms, true}, {3000ms, false}, {4000ms, false}}, 2000ms, 3000ms, 0},
        {"none came in", {{1000ms, false}, {2000ms, false}}, 0ms, 1000ms, 0},
        {"a lost reply below a kept one is contradicted, not the bound",
         {{1000ms, false}, {2000ms, true}, {3000ms, false}}, 2000ms, 3000ms, 1},
        {"a reply that came after a longer idle time moves the bound up",
         {{1000ms, true}, {2000ms, false}, {3000ms, true}, {4000ms, false}, {5000ms, false}}, 3000ms, 4000ms, 1},
        {"the order of adding does not matter", {{4000ms, false}, {1000ms, true}, {3000ms, false}}, 1000ms, 3000ms,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StateBracket b = bracket(c.flows);
        EXPECT_EQ(b.kept(), c.kept);
        EXPECT_EQ(b.gone(), c.gone);
        EXPECT_EQ(b.contradicted(), c.contradicted);
        EXPECT_EQ(b.flows(), c.flows.size());
    }
}

// The floor and the one percent meet at 10 s, where both give 100 ms; at 12 s the percentage
// decides, with 120 ms.
TEST(state_timeout, the_resolution_is_one_percent_and_never_finer_than_a_tenth_of_a_second) {
    EXPECT_EQ(resolution_at(0ms), 100ms);
    EXPECT_EQ(resolution_at(5000ms), 100ms);
    EXPECT_EQ(resolution_at(10000ms), 100ms);
    EXPECT_EQ(resolution_at(12000ms), 120ms);
    EXPECT_EQ(resolution_at(180000ms), 1800ms);
}

// The times run from the kept bound to the gone one, or to the longest idle time while nothing is
// gone. Four flows between 1000 and 1500 ms are 125 ms apart: the lower end is not tried again,
// the upper one is.
TEST(state_timeout, each_round_spreads_its_idle_times_inside_the_bracket_until_it_is_settled) {
    struct Case {
        const char* name;
        std::vector<std::pair<milliseconds, bool>> flows;
        std::size_t count;
        // Empty in just the settled cases. Fractions are cut from each time, not from the step:
        // 203 ms over four flows gives 50, 101, 152 and 203 ms above the kept bound, so the last
        // flow still lands on the upper end.
        std::vector<milliseconds> next;
        bool settled;
    };
    const Case cases[] = {
        {"the first round reaches the longest", {}, 4, {500ms, 1000ms, 1500ms, 2000ms}, false},
        {"kept for the longest: settled", {{2000ms, true}}, 4, {}, true},
        {"kept so far, none gone: up to the longest", {{1000ms, true}}, 2, {1500ms, 2000ms}, false},
        {"a bracket: inside it, and its upper end again", {{1000ms, true}, {1500ms, false}}, 4,
         {1125ms, 1250ms, 1375ms, 1500ms}, false},
        {"gone at once: from zero", {{500ms, false}}, 4, {125ms, 250ms, 375ms, 500ms}, false},
        {"within the resolution", {{1000ms, true}, {1100ms, false}}, 4, {}, true},
        {"whole milliseconds", {{1000ms, true}, {1203ms, false}}, 4, {1050ms, 1101ms, 1152ms, 1203ms}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StateBracket b = bracket(c.flows);
        EXPECT_EQ(b.settled(2000ms), c.settled);
        EXPECT_EQ(b.next_idle_times(2000ms, c.count), c.next);
    }
    // Below its resolution a wide bracket is settled too: 2 ms at 100 s.
    EXPECT_TRUE(bracket({{100000ms, true}, {100002ms, false}}).next_idle_times(200000ms, 3).empty());
}

// Two rounds against a firewall that keeps unreplied state 5 s and stream
// state 12 s, as the lab's: the brackets it gives at each step.
TEST(state_timeout, two_rounds_of_24_narrow_a_bracket_of_16_seconds_to_its_resolution) {
    // For the 5 s setting, round one steps by 16000/24, about 667 ms, and leaves 4666 to 5333 ms.
    // Round two steps by about 28 ms and leaves 4999 to 5027 ms, inside the 100 ms resolution.
    for (const FlowKind kind : flow_kinds) {
        SCOPED_TRACE(to_string(kind));
        const milliseconds setting = kind == FlowKind::Unreplied ? 5000ms : 12000ms;
        StateBracket measured;
        int rounds = 0;
        for (std::vector<milliseconds> times = measured.next_idle_times(16000ms, 24); !times.empty();
             times = measured.next_idle_times(16000ms, 24)) {
            ++rounds;
            // Plays the firewall: an idle time equal to the setting has already lost its state.
            // The 12 s setting meets this in round one, as 18 steps of 16000/24 ms are exactly
            // 12000 ms, so the gone check below must allow equality.
            for (const milliseconds t : times) measured.add(t, t < setting);
        }
        EXPECT_EQ(rounds, 2);
        ASSERT_TRUE(measured.gone());
        EXPECT_LE(measured.kept(), setting);
        EXPECT_GE(*measured.gone(), setting);
        EXPECT_LE(*measured.gone() - measured.kept(), resolution_at(*measured.gone()));
    }
}

TEST(state_timeout, the_verdict_lines_say_what_each_kind_kept) {
    StateTimeout m;
    m.longest = 16000ms;
    m.rounds = 2;
    // Less than a millisecond, yet it moves the gone figure by a whole one: 5013 becomes 5014 ms.
    // The kept figure stays as measured, so the printed width grows from 27 to 28 ms.
    m.round_trip = 800us;
    m.of(FlowKind::Unreplied) = bracket({{4986ms, true}, {5013ms, false}});
    m.of(FlowKind::Established) = bracket({{11973ms, true}, {12001ms, false}});
    EXPECT_EQ(gone_by(m, FlowKind::Unreplied), 5014ms) << "the round trip, rounded up, on top";
    EXPECT_EQ(format_state_timeout_lines(m),
              "State timeout, unreplied: state kept for >= 4.986 s, gone by 5.014 s (0.028 s apart, within the "
              "0.10 s resolution)\n"
              "State timeout, established: state kept for >= 11.973 s, gone by 12.002 s (0.029 s apart, within the "
              "0.12 s resolution)\n");

    // The reply at 1 s contradicts the loss at 500 ms, and the established line reports that. The
    // void flows leave no trace in this text.
    StateTimeout open;
    open.longest = 20000ms;
    open.of(FlowKind::Unreplied) = bracket({{10000ms, true}, {20000ms, true}});
    open.of(FlowKind::Established) = bracket({{500ms, false}, {1000ms, true}, {1500ms, false}, {2000ms, false}});
    open.void_flows = 3;
    EXPECT_EQ(format_state_timeout_lines(open),
              "State timeout, unreplied: replies came in after every idle time up to 20 s: no state expiry seen (a "
              "stateless filter, or a timeout above 20 s)\n"
              "State timeout, established: state kept for >= 1.00 s, gone by 1.50 s (0.50 s apart, not yet within "
              "the 0.10 s resolution; 1 reply after a shorter idle time did not come)\n");

    // Replies up to 3 s fall short of the longest idle time, so the line claims no expiry and does
    // not suggest a stateless filter either.
    StateTimeout ended;
    ended.longest = 20000ms;
    ended.cut_short = true;
    ended.of(FlowKind::Unreplied) = bracket({{3000ms, true}});
    EXPECT_EQ(format_state_timeout_lines(ended),
              "State timeout, unreplied: state kept for >= 3.00 s, not gone by then (no flow lost its state; cut "
              "short: the run ended first)\n"
              "State timeout, established: not measured (the run ended first)\n");

    // This run was not cut short, so the kind without flows is put down to unanswered first
    // tracers. The other bracket is 100 ms wide, exactly its resolution, and still counts as
    // within it.
    StateTimeout unanswered;
    unanswered.longest = 20000ms;
    unanswered.void_flows = 24;
    unanswered.of(FlowKind::Unreplied) = bracket({{3000ms, true}, {3100ms, false}});
    EXPECT_EQ(format_state_timeout_lines(unanswered),
              "State timeout, unreplied: state kept for >= 3.00 s, gone by 3.10 s (0.10 s apart, within the 0.10 s "
              "resolution)\n"
              "State timeout, established: not measured (no flow got its first tracers answered)\n");
}

// Two figures of a bracket never read as one, and a bracket narrower than
// its resolution says how wide it is.
TEST(state_timeout, a_narrow_bracket_shows_the_digits_that_keep_its_ends_apart) {
    // A width below 0.1 s brings the third digit: with two, 6.998 and 7.003 would both read 7.00.
    // From 0.1 s on two are enough, and the resolution keeps two either way.
    struct Case {
        const char* name;
        milliseconds kept;
        milliseconds gone;  // the shortest idle time that lost its state; no round trip on top
        const char* line;
    };
    const Case cases[] = {
        {"7 s to the millisecond: three digits", 6998ms, 7003ms,
         "State timeout, unreplied: state kept for >= 6.998 s, gone by 7.003 s (0.005 s apart, within the 0.10 s "
         "resolution)\n"},
        {"3 s and a bracket of 0.01 s", 2995ms, 3005ms,
         "State timeout, unreplied: state kept for >= 2.995 s, gone by 3.005 s (0.010 s apart, within the 0.10 s "
         "resolution)\n"},
        {"a bracket of a tenth or more: two digits", 29870ms, 30150ms,
         "State timeout, unreplied: state kept for >= 29.87 s, gone by 30.15 s (0.28 s apart, within the 0.30 s "
         "resolution)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateTimeout m;
        m.longest = 60000ms;
        m.of(FlowKind::Unreplied) = bracket({{c.kept, true}, {c.gone, false}});
        const std::string lines = format_state_timeout_lines(m);
        // Keeps the first line with its newline, as the established kind has no flows and adds a
        // line of its own. Without a newline, npos + 1 wraps to 0 and the comparison fails on an
        // empty string.
        EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), c.line);
    }
    EXPECT_EQ(bracket_figures(6998ms, 7003ms), (std::pair<std::string, std::string>{"6.998", "7.003"}));
    EXPECT_EQ(bracket_figures(4000ms, 7000ms), (std::pair<std::string, std::string>{"4.00", "7.00"}));
}

// Without state, every held reply comes in: that is not a timeout of the
// longest idle time, and the line says what it can be.
TEST(state_timeout, a_firewall_that_keeps_no_state_is_told_apart) {
    StateTimeout m;
    m.longest = 20000ms;
    m.rounds = 1;
    for (const FlowKind kind : flow_kinds) {
        std::vector<std::pair<milliseconds, bool>> flows;
        // Multiplying before dividing makes the last of the 24 times exactly 20000 ms, so the kept
        // bound reaches the longest idle time.
        for (int i = 1; i <= 24; ++i) flows.emplace_back(milliseconds(20000 * i / 24), true);
        m.of(kind) = bracket(flows);
    }
    EXPECT_EQ(format_state_timeout_lines(m),
              "State timeout, unreplied: replies came in after every idle time up to 20 s: no state expiry seen (a "
              "stateless filter, or a timeout above 20 s)\n"
              "State timeout, established: replies came in after every idle time up to 20 s: no state expiry seen "
              "(a stateless filter, or a timeout above 20 s)\n");
    // Only the unreplied bracket is replaced. The established one still holds replies up to 20 s,
    // so just the start of the text is checked. The figure drops trailing zeros: 2.5 s here, 20 s
    // above.
    m.longest = 2500ms;
    m.of(FlowKind::Unreplied) = bracket({{2500ms, true}});
    EXPECT_TRUE(format_state_timeout_lines(m).starts_with(
        "State timeout, unreplied: replies came in after every idle time up to 2.5 s: no state expiry seen (a "
        "stateless filter, or a timeout above 2.5 s)\n"));
}

}  // namespace
}  // namespace brindel
