#pragma once
// The datagram engine that tests run their sessions and ports on: the one
// BRINDEL_IO_ENGINE names (ctest runs each such test once per engine), started
// on first use with one loop per runtime loop, as main starts it.

#include <cstddef>

#include "engine/engine.hpp"

namespace brindel::test {

// The tests' engine; a choice or start that fails ends the test program.
Engine& engine();

// The engine loop for the next session or port that a test starts, in turn.
std::size_t next_engine_loop();

}  // namespace brindel::test
