#pragma once
// The epoll engine: one epoll loop per worker thread, each on a thread of
// its own (epoll_loop.hpp), with walker sessions and bouncer ports as small
// records on them (epoll_session.hpp, epoll_port.hpp). It runs wherever
// io_uring cannot: in containers whose seccomp profile forbids it, and on
// older kernels.

#include <cstddef>
#include <memory>

#include "engine/engine.hpp"
#include "runtime/result.hpp"

namespace brindel {

// Starts the epoll engine with `loops` loops.
Result<std::unique_ptr<Engine>> start_epoll_engine(std::size_t loops);

}  // namespace brindel
