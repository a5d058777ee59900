#pragma once
// A walker session on the io_uring engine: the same walk as run_walker
// (walker_session.hpp), with the same counts, port results, ICMP handling,
// pacing and stop, as a small record driven by the completions of its ring
// instead of a coroutine. Its socket has one multishot receive armed for as
// long as the session runs, into the loop's provided buffers; each tracer is
// one send. Choosing the engine and starting sessions on it is
// datagram_engine.hpp's business.

#include <memory>

#include "channel.hpp"
#include "counters.hpp"
#include "runtime.hpp"
#include "walker_session.hpp"

namespace brindel {

// Starts a session on the ring loop that pairs with runtime loop `loop_index`,
// taking over the blocking UDP socket `fd` of `family`, the target's; `id`
// names it in log lines. `counters` may be shared with the other sessions of
// the same loop. The
// returned handle is the plan's for all its sessions: it joins once every one
// has settled its last tracer after the plan began stopping and closed its
// socket. Sessions of one plan are started from one thread.
JoinHandle start_ring_session(std::size_t loop_index, TaskId id, int fd, int family, std::shared_ptr<WalkPlan> plan,
                              std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> results);

// Ends the pacing waits of the sessions on every ring loop (see end_pacing_on_this_loop).
void end_ring_pacing();

}  // namespace brindel
