#pragma once
// Starts walker sessions and bouncer ports on the datagram engine that the
// process chose (io_engine.hpp): as coroutine tasks on the Asio loops, or as
// records on the io_uring loops that pair with them. Callers hand over a
// socket made on the Asio loop the session or port is to run on, and get back
// a handle that joins like any task's; what the sessions and ports do is in
// walker_session.hpp / ring_session.hpp and bouncer_port.hpp / ring_port.hpp.

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "channel.hpp"
#include "counters.hpp"
#include "runtime.hpp"
#include "walker_session.hpp"

namespace brindel {

// Starts a walker session that takes over `socket`, which belongs to `loop`.
JoinHandle start_walker_session(boost::asio::io_context& loop, boost::asio::ip::udp::socket socket,
                                std::shared_ptr<WalkPlan> plan, std::shared_ptr<WalkerCounters> counters,
                                Sender<WalkResult> results);

// Ends the pacing waits of the sessions on every loop of the engine, so that a
// stopping run need not wait for them (call it once the plan is stopping).
void end_pacing();

}  // namespace brindel
