#pragma once
// How the capacity searches show themselves: one line per step on standard
// output, in the output mode of the report lines, and the lines of the
// result that end the verdict block. Judging the steps is capacity_search's.

#include <cstdint>
#include <optional>
#include <string>

#include "report/output_mode.hpp"
#include "runtime/result.hpp"
#include "stats/counters.hpp"
#include "stats/capacity_search.hpp"

namespace brindel {

// The step's line, line feed included: "HH:MM:SS.mmm step: 3 search: flows
// ..." in text, one JSON object in JSON.
Result<std::string> format_capacity_step(const CapacityStep& step, const std::optional<ReportTime>& timestamp,
                                         const std::optional<std::string>& tag, OutputMode mode);

// The result's line for the verdict block, "\n" included, for instance
// "Flows held: 149 (between 140 and 160), steps of 20 flows; first to fail:
// new flows". `walker_bound` says, for a search that found no knee, what
// held the walker back. `answered_at_end`, the flows answered by the run's
// end as the block's "Flows:" line counts them, is named when it is not the
// figure held: flows answered after the search ended.
std::string format_capacity_result(const CapacityResult& result, const std::string& walker_bound,
                                   std::optional<std::uint64_t> answered_at_end = std::nullopt);

}  // namespace brindel
