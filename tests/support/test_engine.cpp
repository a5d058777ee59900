#include "test_engine.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/io_engine.hpp"
#include "runtime/runtime.hpp"

namespace brindel::test {

Engine& engine() {
    static Engine* instance = [] {
        const Result<EngineChoice> choice = choose_io_engine(std::getenv("BRINDEL_IO_ENGINE"));
        if (!choice) {
            std::fprintf(stderr, "%s\n", choice.error().c_str());
            std::exit(1);
        }
        Result<std::unique_ptr<Engine>> started = start_engine(choice.value().engine, runtime().size());
        if (!started) {
            std::fprintf(stderr, "Cannot start the engine: %s\n", started.error().c_str());
            std::exit(1);
        }
        // The loops leave before static objects go at the program's exit; the
        // engine itself stays, so that nothing still queued touches freed memory.
        std::atexit([] { engine().stop_and_join(); });
        return started.value().release();
    }();
    return *instance;
}

std::size_t next_engine_loop() {
    static std::atomic<std::size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) % engine().loops();
}

}  // namespace brindel::test
