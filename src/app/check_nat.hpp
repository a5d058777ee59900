#pragma once
// The NAT check as the walker controller runs it (--nat-check): declared
// after the probe, with the wire extension, its "NAT:" verdict line and its
// "nat_check" summary member. The questions are walker/nat_check's, the
// judgement stats/nat_mapping's.

#include <memory>

#include "app/walker_check.hpp"
#include "stats/nat_mapping.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> nat_check();

// The "nat_check" member: what the check found, then what it did and saw.
void write_nat_member(SummaryWriter& w, const NatCheck& check);

}  // namespace brindel
