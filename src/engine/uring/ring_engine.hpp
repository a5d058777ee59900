#pragma once
// The io_uring engine: one ring per worker thread, each driven by a thread
// of its own (ring_loop.hpp), with walker sessions and bouncer ports as small
// records on them (ring_session.hpp, ring_port.hpp). Whether io_uring can run
// here at all is io_engine.hpp's question.

#include <cstddef>
#include <memory>

#include "engine/engine.hpp"
#include "runtime/result.hpp"

namespace brindel {

// Starts the io_uring engine with `loops` rings; fails with the system's reason.
Result<std::unique_ptr<Engine>> start_ring_engine(std::size_t loops);

}  // namespace brindel
