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
        search.end_step(before, counts(s), sessions, 1s, 80, 300);
        before = counts(s);
    }
    return search;
}

// A ct count limit of 150 against steps of one session of 20 ports: the
// step that crosses it answers 9 of its 20 new flows.
TEST(capacity_search, flows_search_stops_at_the_step_whose_new_flows_fail) {
    CapacitySettings settings;
    settings.step_sessions = 1;
    std::vector<Seen> seen;
    for (std::uint64_t i = 1; i <= 7; ++i) seen.push_back({20 * i, 20 * i, 1000 * i, 0});
    seen.push_back({160, 149, 8000, 0});
    seen.push_back({180, 149, 9000, 0});  // never reached
    const CapacitySearch search = run(settings, 100, 20, seen);
    ASSERT_TRUE(search.done());
    ASSERT_EQ(search.steps().size(), 8u);
    EXPECT_EQ(search.steps()[6].failure, StepFailure::None);
    const CapacityStep& knee = search.steps().back();
    EXPECT_EQ(knee.failure, StepFailure::NewFlows);
    EXPECT_EQ(knee.new_attempted, 20u);
    EXPECT_EQ(knee.new_never_answered(), 11u);
    const CapacityResult r = search.result();
    EXPECT_TRUE(r.knee);
    EXPECT_EQ(r.flows_held, 149u);
    EXPECT_EQ(r.flows_low, 140u);
    EXPECT_EQ(r.flows_high, 160u);
    EXPECT_EQ(r.step_flows, 20u);
    EXPECT_EQ(r.sessions, 8u);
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
        {"both: the new flows are named first", {100, 10, 1000, 900}, StepFailure::NewFlows},
        {"no new flow reached yet and nothing lost", {0, 0, 0, 0}, StepFailure::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapacitySettings settings;
        settings.step_sessions = 5;
        const CapacitySearch search = run(settings, 100, 20, {c.step});
        ASSERT_EQ(search.steps().size(), 1u);
        EXPECT_EQ(search.steps()[0].failure, c.failure);
        EXPECT_EQ(search.done(), c.failure != StepFailure::None);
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
        search.end_step(before, after, n, 2s, 80, 300);
        before = after;
    }
    // 100, 125, 156.25, 195.3125, 244.140625 a second.
    EXPECT_EQ(sessions, (std::vector<std::uint64_t>{200, 250, 313, 391, 489}));
    ASSERT_EQ(rates.size(), 5u);
    EXPECT_DOUBLE_EQ(rates[4], 244.140625);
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

}  // namespace
}  // namespace brindel
