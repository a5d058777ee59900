#include "engine/engine.hpp"

#include "engine/epoll/epoll_engine.hpp"
#include "engine/uring/ring_engine.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace brindel {

PortGroup::PortGroup(const PortRules& r) : rules(r), done(runtime().loop(0)) {}

// Starting loop threads throws when a thread cannot be made; that is a
// set-up failure like any other, and the loops already started are joined
// by their owner on the way out.
Result<std::unique_ptr<Engine>> start_engine(IoEngine kind, std::size_t loops) {
    try {
        if (kind == IoEngine::Uring) return start_ring_engine(loops);
        return start_epoll_engine(loops);
    } catch (const std::system_error& e) {
        return Result<std::unique_ptr<Engine>>::failure(
            fmt::format("cannot start a loop thread: {}", e.code().message()), e.code());
    }
}

Result<ChosenEngine> start_chosen_engine(const char* asked, std::size_t loops) {
    Result<EngineChoice> choice = choose_io_engine(asked);
    if (!choice) return choice.failed();
    Result<std::unique_ptr<Engine>> engine = start_engine(choice.value().engine, loops);
    const bool forced = asked != nullptr && std::string_view(asked) == "uring";
    if (!engine && choice.value().engine == IoEngine::Uring && !forced) {
        choice.value() = EngineChoice{IoEngine::Epoll, "io_uring cannot be set up: " + engine.error()};
        engine = start_engine(IoEngine::Epoll, loops);
    }
    if (!engine) {
        return Result<ChosenEngine>::failure(
            fmt::format("Cannot start the {} engine: {}", to_string(choice.value().engine), engine.error()));
    }
    return ChosenEngine{std::move(engine.value()), std::move(choice.value())};
}

}  // namespace brindel
