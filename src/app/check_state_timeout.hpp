#pragma once
// The state-timeout measurement as the walker controller runs it
// (--state-timeout MAX_SECONDS): after the probe, with the wire extension;
// its "State timeout" verdict lines, its "state_timeout" summary member and
// its two gauges by kind of flow. It tells the capacity search how long an
// established flow's state was kept. The rounds are
// walker/state_timeout_check's, the brackets stats/state_timeout's.

#include <memory>

#include "app/walker_check.hpp"
#include "stats/state_timeout.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> state_timeout_check();

// The "state_timeout" member: each kind's bracket, then how it was measured.
void write_state_timeout_member(SummaryWriter& w, const StateTimeout& m);
// The bracket as metrics, one sample per kind of flow that has its end.
void write_state_timeout_metrics(RolePage& page, const StateTimeout& m);

}  // namespace brindel
