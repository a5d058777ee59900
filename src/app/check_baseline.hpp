#pragma once
// The comparison with a baseline as the walker controller runs it
// (--baseline SUMMARY): after the drain, the run's port verdicts against
// those of a stored summary, with its lines after the verdicts, its
// expectation (no port changed, else exit status 3), its "baseline" summary
// member and its gauge. The rules of a change are stats/verdict_changes',
// reading the summary report/summary_reader's.

#include <memory>
#include <string_view>

#include "app/walker_check.hpp"
#include "stats/verdict_changes.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> baseline_check();

// The "baseline" member: the comparison with the summary named `baseline`.
void write_baseline_member(SummaryWriter& w, const VerdictComparison& comparison, std::string_view baseline);

}  // namespace brindel
