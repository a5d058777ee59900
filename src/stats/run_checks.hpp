#pragma once
// The judgement of a whole run against what the user asked of it: the port
// expectations of stats/verdicts, a run that got nothing through, and the
// capacity a search was to find. One walker and a merge of many walkers'
// summaries judge by it alike; printing the lines is left to them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stats/capacity_search.hpp"
#include "stats/verdicts.hpp"

namespace brindel {

// What a run is judged against.
struct RunChecks {
    Expectations expected;
    std::optional<std::uint64_t> expect_flows;       // flows a capacity search must find held
    std::optional<std::uint64_t> expect_setup_rate;  // new flows a second it must find held
};

// The judgement: the failure lines, and whether the run had anything to be
// judged by (an expectation, or a run that got nothing through), which
// decides whether the summary shows "expectations".
struct RunJudgement {
    bool judged = false;
    std::vector<std::string> failures;
};

// Judges a run whose ports came out as `ports` (ascending) after `sent`
// tracers of which `received` were answered, with `capacity` the search it
// made, if any.
RunJudgement judge_run(std::span<const PortOutcome> ports, std::uint64_t sent, std::uint64_t received,
                       const RunChecks& checks, const std::optional<CapacityResult>& capacity);

}  // namespace brindel
