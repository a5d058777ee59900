// The lines of a capacity search's result: a knee and its bracket, a search
// without one, an outage, a rate that fell below the step before, and the
// flows answered after the search ended.

#include "walker/capacity_lines.hpp"

#include <gtest/gtest.h>

namespace brindel {
namespace {

// A search that found its knee: the 149 flows held lie inside the bracket from 140 to 160, which
// is one step of 20 wide. The outage case starts from a copy and changes what differs.
CapacityResult flows_knee() {
    CapacityResult r;
    r.kind = CapacityKind::Flows;
    r.steps = 8;
    r.knee = true;
    r.first_failure = StepFailure::NewFlows;
    r.flows_held = 149;
    r.flows_low = 140;
    r.flows_high = 160;
    r.step_flows = 20;
    return r;
}

TEST(capacity_lines, the_result_says_what_held_and_why_it_ended) {
    CapacityResult outage = flows_knee();
    outage.knee = false;
    outage.outage = true;
    outage.outage_steps = 5;
    outage.first_failure = StepFailure::Outage;
    // After an outage there is no bracket, so both bounds equal the held count, and the expected
    // line gives 60 without a "between".
    outage.flows_held = outage.flows_low = outage.flows_high = 60;

    CapacityResult rate;
    rate.kind = CapacityKind::SetupRate;
    rate.steps = 6;
    rate.knee = true;
    rate.first_failure = StepFailure::NewFlows;
    // The upper rate is the lower one times 1.25, and both are printed with one decimal, as 78.1
    // and 97.7.
    rate.rate_low = 78.125;
    rate.rate_high = 97.65625;
    // 30.7 is below the lower bound, so more offered flows got fewer through than the step before.
    // The line adds a remark on that; the copy with 85.0, inside the bracket, gets none.
    rate.rate_failed = 30.7;
    rate.rate_held = 78.125;
    CapacityResult rate_in = rate;
    rate_in.rate_failed = rate_in.rate_held = 85.0;
    // The copy keeps `rate_failed` at 30.7, but the outage line must not mention it.
    CapacityResult rate_outage = rate;
    rate_outage.knee = false;
    rate_outage.outage = true;
    rate_outage.outage_steps = 5;
    rate_outage.rate_held = 77.9;
    rate_outage.rate_low = rate_outage.rate_high = 78.125;

    struct Case {
        const char* name;
        CapacityResult result;
        // The flow count at the end of the run, compared with the held count: 149 against 149 adds
        // nothing, while 151 - 149 = 2 is explained as answered later. The rate cases have no such
        // count and pass an empty optional.
        std::optional<std::uint64_t> at_end;
        const char* line;
    };
    const Case cases[] = {
        {"a knee, the Flows line agreeing", flows_knee(), 149,
         "Flows held: 149 (between 140 and 160), steps of 20 flows; first to fail: new flows\n"},
        {"a knee, flows answered after the search", flows_knee(), 151,
         "Flows held: 149 (between 140 and 160), steps of 20 flows; first to fail: new flows; the Flows line counts "
         "151, with 2 answered after the search ended\n"},
        {"an outage that lasted", outage, 60,
         "Flows held: 60 by the last step that held, steps of 20 flows; the search ended on 5 steps in a row lost "
         "tracers of flows answered before about as much as new flows went unanswered: an outage, not a knee\n"},
        {"a rate that fell below the step before", rate, std::nullopt,
         "New flows per second held: 78.1 (between 78.1 and 97.7 offered; at 97.7 offered only 30.7 got through); "
         "first to fail: new flows\n"},
        {"a rate inside its bracket", rate_in, std::nullopt,
         "New flows per second held: 85.0 (between 78.1 and 97.7 offered); first to fail: new flows\n"},
        {"a rate search that ended on an outage", rate_outage, std::nullopt,
         "New flows per second held: 77.9 by the last step that held, at 78.1 offered; the search ended on 5 steps "
         "in a row lost tracers of flows answered before about as much as new flows went unanswered: an outage, not "
         "a knee\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_capacity_result(c.result, "", c.at_end), c.line);
    }
}

TEST(capacity_lines, a_step_line_names_its_outage) {
    // Fields not set here keep their zero defaults and still appear in the output, such as the
    // duration and the round trip times.
    CapacityStep step;
    step.kind = CapacityKind::Flows;
    step.number = 4;
    step.sessions = 4;
    step.new_attempted = 20;
    step.new_answered = 2;
    step.established_settled = 1000;
    step.established_lost = 990;
    // The failure is set by hand, so the test covers how a step is written, not how an outage is
    // recognised.
    step.failure = StepFailure::Outage;
    const Result<std::string> line = format_capacity_step(step, std::nullopt, std::nullopt, OutputMode::JSON);
    // Stops the test here on failure, because reading the value of a failed result below would not
    // be valid.
    ASSERT_TRUE(line);
    // The count of new flows never answered is derived as 20 - 2 = 18. Missing optionals give a
    // null tag, and the closing line break puts one object on each line.
    EXPECT_EQ(line.value(),
              "{\"tag\":null,\"step\":4,\"search\":\"flows\",\"sessions\":4,\"duration_ms\":0,\"flows_attempted\":0,"
              "\"flows_answered\":0,\"new_attempted\":20,\"new_answered\":2,\"new_never_answered\":18,"
              "\"established_settled\":1000,\"established_lost\":990,\"rtt_p50_us\":0,\"rtt_p99_us\":0,"
              "\"failure\":\"outage\"}\n");
}

}  // namespace
}  // namespace brindel
