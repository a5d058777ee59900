#pragma once
// How a run ends: at SIGINT or SIGTERM, which the runtime's InterruptListener
// hears, or once its duration is over; and the log line that says which. What
// a role does at its end (stopping its tasks, the totals) is the role's.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace brindel {

// Ends the run through `ending` once `duration` has passed (or returns when
// the run ended otherwise first); start it as a task of its own.
Task end_after(std::shared_ptr<InterruptListener> ending, Clock::duration duration);

// Logs why the run ends: "CTRL+C, exiting", "SIGTERM, exiting" or "Duration over, exiting".
void announce_end(const InterruptListener& ending);

}  // namespace brindel
