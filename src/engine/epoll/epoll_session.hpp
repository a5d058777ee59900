#pragma once
// The epoll engine's driver of a walker session: a small record that
// watches the session's socket on its loop and turns readiness into the
// session's events (walker_session.hpp). A send is one sendto; a readable
// socket gives one datagram per look, with its drop count, into the loop's
// shared receive; ICMP reports are read from the error queue when the
// session asks. It holds no rule of the walk.

#include <cstddef>
#include <memory>

#include "runtime/channel.hpp"
#include "stats/counters.hpp"
#include "engine/epoll/epoll_loop.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"
#include "walker/walk_plan.hpp"

namespace brindel::epoll {

// Starts a session on `loop` (the plan's loop `loop_index`) that takes over
// the non-blocking socket `socket`; `id` names it in log lines.
void start_session(EpollLoop& loop, std::size_t loop_index, TaskId id, Descriptor socket,
                   std::shared_ptr<WalkPlan> plan, std::shared_ptr<WalkerCounters> counters,
                   Sender<WalkResult> reports);

}  // namespace brindel::epoll
