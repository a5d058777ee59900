#pragma once
// The confirmation of silent ports as the walker controller runs it
// (--confirm-time): after the drain, for the ports that answered nothing and
// got no ICMP error, unless a search drove the firewall past its limits; its
// findings go into the ports' records that the verdicts read, and its
// "confirmation" summary member and each such port's "confirm" member. When
// each tracer goes is walker/confirm_silent's rule, its socket confirm_run's.

#include <memory>

#include "app/walker_check.hpp"
#include "stats/verdicts.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> confirm_check();

// The "confirmation" member.
void write_confirmation_member(SummaryWriter& w, const ConfirmTotals& totals);

}  // namespace brindel
