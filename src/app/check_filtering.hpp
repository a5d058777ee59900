#pragma once
// The filtering check as the walker controller runs it (--filtering-check):
// after the probe, with the wire extension; its "Filtering:" verdict line and
// its "filtering" summary member. The requests are walker/filtering_check's,
// the judgement stats/filtering's.

#include <memory>

#include "app/walker_check.hpp"
#include "stats/filtering.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> filtering_check();

// The "filtering" member: what the check found, then what it did and saw.
void write_filtering_member(SummaryWriter& w, const FilteringCheck& check);

}  // namespace brindel
