#pragma once
// The io_uring engine's driver of a walker session: a small record driven
// by the completions of its ring, turning them into the session's events
// (walker_session.hpp). Its socket has one multishot receive armed for as
// long as the session runs, into the loop's provided buffers; each tracer is
// one send, and ICMP reports are read from the error queue when the session
// asks. It holds no rule of the walk.

#include <cstddef>
#include <memory>

#include "runtime/channel.hpp"
#include "stats/counters.hpp"
#include "engine/uring/ring_loop.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"
#include "walker/walk_plan.hpp"

namespace brindel::ring {

// Starts a session on `loop` (the plan's loop `loop_index`) that takes over
// the blocking socket `socket`; `id` names it in log lines.
void start_session(RingLoop& loop, std::size_t loop_index, TaskId id, Descriptor socket,
                   std::shared_ptr<WalkPlan> plan, std::shared_ptr<WalkerCounters> counters,
                   Sender<WalkResult> reports);

}  // namespace brindel::ring
