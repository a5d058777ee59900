#pragma once
// A comparison with a baseline as one JSON object: the walker's summary
// holds it as "baseline", and brindel-compare prints it with --json. The
// comparison itself is stats/verdict_changes' business.

#include <string>
#include <string_view>

#include "stats/verdict_changes.hpp"

namespace brindel {

// The object, compact, without a line feed: the baseline's name, what was
// compared, then one member per changed port (docs/summary.md); `current`,
// when not empty, is added last as the name of the run compared.
std::string format_comparison_json(const VerdictComparison& comparison, std::string_view baseline,
                                   std::string_view current = {});

}  // namespace brindel
