#pragma once
// A capacity search run by the walker controller: the steps of a
// CapacitySearch, each starting its sessions (all at once, or spread evenly
// at the step's rate), waiting out the step, judging it from the run's
// counts and printing its line. The rules of a step are capacity_search's;
// making sockets and plans, and ending the run, the controller's.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "stats/capacity_search.hpp"
#include "walker/walk_plan.hpp"
#include "walker/walker_results.hpp"
#include "walker/walker_settings.hpp"

namespace brindel {

// The search's settings from the walker's.
CapacitySettings capacity_settings(const WalkerSettings& settings);

// Runs `search` until it is done or the run ends through `ending`; `start`
// starts session number i (from 0). Reports of first walks longer than
// `walk_bound` get one warning. Returns whether the search came to its end.
boost::asio::awaitable<bool> run_capacity_search(CapacitySearch& search, const WalkerSettings& settings,
                                                 RunResults& results, Receiver<WalkResult>& walks,
                                                 InterruptListener& ending,
                                                 std::function<boost::asio::awaitable<void>(std::size_t)> start,
                                                 std::chrono::steady_clock::duration walk_bound);

}  // namespace brindel
