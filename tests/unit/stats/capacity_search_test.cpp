#include "stats/capacity_search.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using namespace std::chrono_literals;

// What the run counted at the end of one step, as a firewall would leave it.
struct Seen {
    std::uint64_t attempted;
    std::uint64_t answered;
    std::uint64_t established_settled = 0;
    std::uint64_t established_lost = 0;
};

CapacityCounts counts(const Seen& s) {
    CapacityCounts c;
    c.flows.attempted = s.attempted;
    c.flows.answered = s.answered;
    c.established_settled = s.established_settled;
    c.established_lost = s.established_lost;
    return c;
}

// The counts at the end of a step whose own flows are what the run's grew
// by since `before`, as when no flow is answered in a later step.
CapacityCounts step_end(const CapacityCounts& before, const CapacityCounts& after) {
    CapacityCounts c = after;
    c.step_flows.attempted = after.flows.attempted - before.flows.attempted;
    c.step_flows.answered = after.flows.answered - before.flows.answered;
    return c;
}

// Runs the search over the steps' counts (the start of a step is the end of
// the one before, zeros at first), each step taking one second, until it is
// done or the counts run out.
CapacitySearch run(const CapacitySettings& settings, std::uint64_t max_sessions, std::uint64_t ports,
                   const std::vector<Seen>& seen) {
    CapacitySearch search(settings, max_sessions, ports);
    CapacityCounts before;
    for (const Seen& s : seen) {
        if (search.done()) break;
        const std::uint64_t sessions = search.next_sessions();
        CapacityCounts start = before;
        start.step_flows = {};
        search.end_step(start, step_end(before, counts(s)), sessions, 1s, 80, 300);
        before = counts(s);
    }
    return search;
}

// A ct count limit of 150 against steps of one session of 20 ports: the
// step that crosses it answers 9 of its 20 new flows, and its second try none.
TEST(capacity_search, flows_search_stops_at_the_step_whose_new_flows_fail) {
    CapacitySettings settings;
    settings.step_sessions = 1;
    std::vector<Seen> seen;
    for (std::uint64_t i = 1; i <= 7; ++i) seen.push_back({20 * i, 20 * i, 1000 * i, 0});
    seen.push_back({160, 149, 8000, 0});
    seen.push_back({180, 149, 9000, 0});  // the second try
    seen.push_back({200, 149, 10000, 0});  // never reached
    const CapacitySearch search = run(settings, 100, 20, seen);
    ASSERT_TRUE(search.done());
    ASSERT_EQ(search.steps().size(), 9u);
    EXPECT_EQ(search.steps()[6].failure, StepFailure::None);
    EXPECT_EQ(search.steps()[8].failure, StepFailure::NewFlows);
    const CapacityStep& knee = search.steps()[7];
    EXPECT_EQ(knee.failure, StepFailure::NewFlows);
    EXPECT_EQ(knee.new_attempted, 20u);
    EXPECT_EQ(knee.new_never_answered(), 11u);
    const CapacityResult r = search.result();
    EXPECT_TRUE(r.knee);
    EXPECT_EQ(r.flows_held, 149u);
    EXPECT_EQ(r.flows_low, 140u);
    EXPECT_EQ(r.flows_high, 160u);
    EXPECT_EQ(r.step_flows, 20u);
    EXPECT_EQ(r.sessions, 9u);
}

// A step that fails one way only, as one does where a stall begins or ends
// inside it, is tried once more: a second try that holds goes on with the search.
TEST(capacity_search, a_failed_step_whose_second_try_holds_is_no_knee) {
    CapacitySettings settings;
    settings.step_sessions = 1;
    // Step 2 loses 100 of 1000 tracers of flows answered before; its second try loses none.
    const std::vector<Seen> seen = {{20, 20, 1000, 0}, {40, 40, 2000, 100}, {60, 60, 3000, 100}, {80, 80, 4000, 100}};
    CapacitySearch search = run(settings, 4, 20, seen);
    ASSERT_TRUE(search.done());
    ASSERT_EQ(search.steps().size(), 4u);
    EXPECT_EQ(search.steps()[1].failure, StepFailure::EstablishedFlows);
    EXPECT_EQ(search.steps()[2].failure, StepFailure::None);
    const CapacityResult r = search.result();
    EXPECT_FALSE(r.knee);
    EXPECT_EQ(r.flows_held, 80u);
}

TEST(capacity_search, a_step_fails_on_the_threshold_of_new_or_established_flows) {
    struct Case {
        const char* name;
        Seen step;
        StepFailure failure;
    };
    // One step of 100 new flows after 1000 established tracers; threshold 5 %.
    const std::vector<Case> cases = {
        {"all new flows answered", {100, 100, 1000, 0}, StepFailure::None},
        {"5 of 100 never answered is at the threshold", {100, 95, 1000, 0}, StepFailure::None},
        {"6 of 100 is beyond it", {100, 94, 1000, 0}, StepFailure::NewFlows},
        {"flows that worked lose 51 of 1000 tracers", {100, 100, 1000, 51}, StepFailure::EstablishedFlows},
        {"both, new flows far more: the new flows are named", {100, 10, 1000, 100}, StepFailure::NewFlows},
        {"both, flows answered before far more: new flows are named first", {100, 94, 1000, 900},
         StepFailure::NewFlows},
        {"both about as much: an outage, which the search repeats", {100, 10, 1000, 900}, StepFailure::Outage},
        {"an outage within a factor of two", {100, 50, 1000, 260}, StepFailure::Outage},
        {"no new flow reached yet and nothing lost", {0, 0, 0, 0}, StepFailure::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapacitySettings settings;
        settings.step_sessions = 5;
        const CapacitySearch search = run(settings, 100, 20, {c.step});
        ASSERT_EQ(search.steps().size(), 1u);
        EXPECT_EQ(search.steps()[0].failure, c.failure);
        // A failing step is tried once more before the search ends on it.
        EXPECT_FALSE(search.done());
        EXPECT_EQ(search.confirming(), c.failure != StepFailure::None && c.failure != StepFailure::Outage);
    }
}

TEST(capacity_search, a_search_without_a_knee_ends_with_the_walkers_sessions) {
    CapacitySettings settings;
    settings.step_sessions = 4;
    // 10 sessions: steps of 4, 4 and the last 2.
    CapacitySearch search(settings, 10, 20);
    std::vector<std::uint64_t> sessions;
    CapacityCounts before;
    while (!search.done()) {
        const std::uint64_t n = search.next_sessions();
        sessions.push_back(n);
        CapacityCounts after = before;
        after.flows.attempted += 20 * n;
        after.flows.answered += 20 * n;
        after.step_flows = {20 * n, 20 * n, 0};
        before.step_flows = {};
        search.end_step(before, after, n, 1s, 80, 300);
        before = after;
    }
    EXPECT_EQ(sessions, (std::vector<std::uint64_t>{4, 4, 2}));
    const CapacityResult r = search.result();
    EXPECT_FALSE(r.knee);
    EXPECT_EQ(r.first_failure, StepFailure::None);
    EXPECT_EQ(r.flows_held, 200u);
    EXPECT_EQ(r.flows_low, 200u);
    EXPECT_EQ(r.flows_high, 200u);
    EXPECT_EQ(r.sessions, 10u);
    EXPECT_EQ(search.next_sessions(), 0u);
}

// A limit of 200 new flows a second: steps of 2 s from 100 a second, each
// 1.25 times the one before, answer at most 400 new flows.
TEST(capacity_search, setup_rate_search_raises_the_rate_until_new_flows_fail) {
    CapacitySettings settings;
    settings.kind = CapacityKind::SetupRate;
    settings.first_rate = 100;
    settings.step_time = 2s;
    CapacitySearch search(settings, 100000, 1);
    std::vector<std::uint64_t> sessions;
    std::vector<double> rates;
    CapacityCounts before;
    while (!search.done()) {
        const std::uint64_t n = search.next_sessions();
        sessions.push_back(n);
        rates.push_back(search.next_rate());
        CapacityCounts after = before;
        after.flows.attempted += n;
        after.flows.answered += std::min<std::uint64_t>(n, 400);
        after.step_flows = {n, std::min<std::uint64_t>(n, 400), 0};
        before.step_flows = {};
        search.end_step(before, after, n, 2s, 80, 300);
        before = after;
    }
    // 100, 125, 156.25, 195.3125, 244.140625 a second, the last tried twice.
    EXPECT_EQ(sessions, (std::vector<std::uint64_t>{200, 250, 313, 391, 489, 489}));
    ASSERT_EQ(rates.size(), 6u);
    EXPECT_DOUBLE_EQ(rates[4], 244.140625);
    EXPECT_DOUBLE_EQ(rates[5], 244.140625);
    const CapacityResult r = search.result();
    EXPECT_TRUE(r.knee);
    EXPECT_EQ(r.first_failure, StepFailure::NewFlows);
    EXPECT_DOUBLE_EQ(r.rate_held, 200.0);
    EXPECT_DOUBLE_EQ(r.rate_low, 195.3125);
    EXPECT_DOUBLE_EQ(r.rate_high, 244.140625);
}

TEST(capacity_search, no_session_or_no_port_is_no_search) {
    EXPECT_TRUE(CapacitySearch(CapacitySettings{}, 0, 20).done());
    EXPECT_TRUE(CapacitySearch(CapacitySettings{}, 10, 0).done());
    EXPECT_EQ(CapacitySearch(CapacitySettings{}, 0, 20).result().steps, 0u);
}

// A step's new flows are those its sessions started: the answers that come
// in during a step for flows an earlier step started are not its, so that it
// never shows more new flows answered than attempted, and a step whose own
// flows went unanswered fails even while earlier ones are answered late.
TEST(capacity_search, a_step_counts_the_flows_its_sessions_started) {
    CapacitySettings settings;
    settings.step_sessions = 1;
    settings.threshold = 0.95;
    CapacitySearch search(settings, 100, 20);
    CapacityCounts before;
    // Step 1 started 20 flows, 2 answered by its end; 18 more come in
    // during step 2, whose own 20 flows get only 8 answers. By the run's
    // counts alone step 2 would show 26 answered of 20, and none never answered.
    CapacityCounts end1;
    end1.flows = {20, 2, 0};
    end1.step_flows = {20, 2, 0};
    search.end_step(before, end1, 1, 1s, 80, 300);
    CapacityCounts start2 = end1;
    start2.step_flows = {};
    CapacityCounts end2;
    end2.flows = {40, 28, 0};
    end2.step_flows = {20, 8, 0};
    const CapacityStep& step = search.end_step(start2, end2, 1, 1s, 80, 300);
    EXPECT_EQ(step.new_attempted, 20u);
    EXPECT_EQ(step.new_answered, 8u);
    EXPECT_EQ(step.new_never_answered(), 12u);
    EXPECT_LE(step.new_answered, step.new_attempted);
}

// Seen flows answered before losing as much as new flows, a search repeats
// the step at the same rate, goes on when the outage is over, and brackets
// its knee with the last step that held, not the outage.
TEST(capacity_search, an_outage_is_repeated_and_not_taken_for_the_knee) {
    CapacitySettings settings;
    settings.kind = CapacityKind::SetupRate;
    settings.first_rate = 100;
    settings.step_time = 1s;
    CapacitySearch search(settings, 100000, 1);
    struct Step {
        double answered_share;     // of the step's new flows
        std::uint64_t lost_of_1000;  // tracers of flows answered before
    };
    // Steps 1-2 hold, 3-4 are an outage, 5 holds, 6 fails on new flows alone, and so does its second try.
    const std::vector<Step> steps = {{1.0, 0}, {1.0, 0}, {0.1, 950}, {0.0, 1000}, {1.0, 0}, {0.5, 0}, {0.5, 0}};
    std::vector<double> rates;
    CapacityCounts before;
    for (const Step& st : steps) {
        ASSERT_FALSE(search.done());
        const std::uint64_t n = search.next_sessions();
        rates.push_back(search.next_rate());
        CapacityCounts after = before;
        const auto answered = static_cast<std::uint64_t>(st.answered_share * static_cast<double>(n));
        after.flows.attempted += n;
        after.flows.answered += answered;
        after.established_settled += 1000;
        after.established_lost += st.lost_of_1000;
        after.step_flows = {n, answered, 0};
        before.step_flows = {};
        search.end_step(before, after, n, 1s, 80, 300);
        before = after;
    }
    ASSERT_TRUE(search.done());
    std::vector<StepFailure> failures;
    for (const CapacityStep& s : search.steps()) failures.push_back(s.failure);
    EXPECT_EQ(failures, (std::vector<StepFailure>{StepFailure::None, StepFailure::None, StepFailure::Outage,
                                                  StepFailure::Outage, StepFailure::None, StepFailure::NewFlows,
                                                  StepFailure::NewFlows}));
    // The outage steps are tried again at the rate they had: 100, 125, 156.25 three times, then 195.3125 twice.
    EXPECT_EQ(rates, (std::vector<double>{100, 125, 156.25, 156.25, 156.25, 195.3125, 195.3125}));
    const CapacityResult r = search.result();
    EXPECT_TRUE(r.knee);
    EXPECT_FALSE(r.outage);
    EXPECT_DOUBLE_EQ(r.rate_low, 156.25);
    EXPECT_DOUBLE_EQ(r.rate_high, 195.3125);
    EXPECT_GE(r.rate_held, r.rate_low);
    EXPECT_LE(r.rate_held, r.rate_high);
    EXPECT_EQ(to_string(StepFailure::Outage), "outage");
}

// An outage that outlasts most_outage_steps ends the search with that verdict.
TEST(capacity_search, an_outage_that_lasts_ends_the_search_as_an_outage) {
    CapacitySettings settings;
    settings.step_sessions = 1;
    CapacitySearch search(settings, 100, 20);
    CapacityCounts before;
    for (std::uint64_t i = 1; !search.done(); ++i) {
        ASSERT_LE(i, 3 + most_outage_steps);
        const std::uint64_t n = search.next_sessions();
        CapacityCounts after = before;
        const bool held = i <= 3;
        after.flows.attempted += 20 * n;
        after.flows.answered += held ? 20 * n : 0;
        after.established_settled += 1000;
        after.established_lost += held ? 0 : 1000;
        after.step_flows = {20 * n, held ? 20 * n : 0, 0};
        before.step_flows = {};
        search.end_step(before, after, n, 1s, 80, 300);
        before = after;
    }
    EXPECT_EQ(search.steps().size(), 3 + most_outage_steps);
    const CapacityResult r = search.result();
    EXPECT_FALSE(r.knee);
    EXPECT_TRUE(r.outage);
    EXPECT_EQ(r.outage_steps, most_outage_steps);
    EXPECT_EQ(r.first_failure, StepFailure::Outage);
    EXPECT_EQ(r.flows_held, 60u) << "the last step that held";
}

// A knee whose step let fewer new flows through than the step before held
// reports what the step before held: the figure stays inside its bracket.
TEST(capacity_search, the_rate_held_never_lies_outside_its_bracket) {
    CapacitySettings settings;
    settings.kind = CapacityKind::SetupRate;
    settings.first_rate = 100;
    settings.step_time = 1s;
    CapacitySearch search(settings, 100000, 1);
    CapacityCounts before;
    for (const double share : {1.0, 0.2, 0.2}) {
        const std::uint64_t n = search.next_sessions();
        CapacityCounts after = before;
        const auto answered = static_cast<std::uint64_t>(share * static_cast<double>(n));
        after.flows = {before.flows.attempted + n, before.flows.answered + answered, 0};
        after.step_flows = {n, answered, 0};
        before.step_flows = {};
        search.end_step(before, after, n, 1s, 80, 300);
        before = after;
    }
    const CapacityResult r = search.result();
    ASSERT_TRUE(r.knee);
    EXPECT_DOUBLE_EQ(r.rate_low, 100.0);
    EXPECT_DOUBLE_EQ(r.rate_high, 125.0);
    EXPECT_DOUBLE_EQ(r.rate_failed, 25.0);
    EXPECT_DOUBLE_EQ(r.rate_held, 100.0);
}

}  // namespace
}  // namespace brindel
