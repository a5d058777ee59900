#pragma once
// The two capacity searches as the walker controller runs them
// (--find-capacity, --find-setup-rate): in place of the ordinary start of the
// sessions, step by step, each step starting its sessions (all at once, or
// spread evenly at the step's rate), waiting it out, judging it from the
// run's counts and printing its line. Their options, their "Flows held" or
// "Setup rate held" verdict line, their expectations (--expect-flows,
// --expect-setup-rate), the "capacity" summary member and two gauges. The
// rules of a step are stats/capacity_search's, its lines walker/capacity_lines'.

#include <memory>
#include <string>

#include "app/walker_check.hpp"
#include "stats/capacity_search.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> capacity_searches();

// The search's settings from the walker's.
CapacitySettings capacity_settings(const WalkerSettings& settings);

// The "capacity" member: the search, its steps, and what it found; `bound`
// says what held the walker back when no step failed.
void write_capacity_member(SummaryWriter& w, const CapacityResult& c, const std::string& bound);

}  // namespace brindel
