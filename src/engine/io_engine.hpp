#pragma once
// Which datagram engine the process runs its walker sessions and bouncer
// ports on: io_uring (ring_engine.hpp) where the kernel and the sandbox allow
// what it needs, epoll (epoll_engine.hpp) otherwise. BRINDEL_IO_ENGINE=uring
// or =epoll forces one. main makes the choice once, before the first session
// or port starts, and passes the engine down (engine.hpp).

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace brindel {

enum class IoEngine { Epoll, Uring };

// "io_uring" or "epoll".
std::string_view to_string(IoEngine engine);

// An engine and why it was chosen, for the start-up line.
struct EngineChoice {
    IoEngine engine = IoEngine::Epoll;
    // Empty when io_uring was found working and chosen on its own.
    std::string why;
};

// Whether io_uring can do here what the engine needs (a ring, provided
// buffers, multishot receives, sends with an address): empty when it can,
// otherwise why not.
std::string io_uring_missing();

// The choice for the value of BRINDEL_IO_ENGINE (null when unset): fails on
// a value other than "uring" or "epoll", and on "uring" where io_uring cannot run.
Result<EngineChoice> choose_io_engine(const char* setting);

// The start-up line's text: "Datagram engine: io_uring", or "Datagram engine: epoll (why)".
std::string engine_line(const EngineChoice& choice);

}  // namespace brindel
