// Cost of one log statement: disabled (what the per-datagram TRACE and DEBUG
// events cost at the default filter) and enabled, formatted and written to
// standard error, which is sent to /dev/null while the benchmark runs.
#include "log.hpp"

#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

using namespace brindel::log;

// Points file descriptor 2 at /dev/null while it lives.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_;
};

void install_filter(std::string_view filter, Format format) {
    detail::Sink sink;
    sink.filter = detail::parse_filter(filter, nullptr);
    sink.format = format;
    sink.colour = true;
    detail::install_sink(std::move(sink));
}

void disabled_debug(benchmark::State& state) {
    install_filter("", Format::Text);  // the default: INFO
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        BRINDEL_DEBUG(target::walker, "Walker {} sent tracer {}", 7, sequence);
        benchmark::DoNotOptimize(++sequence);
    }
    state.SetItemsProcessed(state.iterations());
    detail::uninstall();
}
BENCHMARK(disabled_debug);

void enabled_debug_text(benchmark::State& state) {
    install_filter("brindel::walker=debug", Format::Text);
    const QuietStderr quiet;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        BRINDEL_DEBUG(target::walker, "Walker {} sent tracer {}", 7, sequence);
        ++sequence;
    }
    state.SetItemsProcessed(state.iterations());
    detail::uninstall();
}
BENCHMARK(enabled_debug_text);

void enabled_debug_json_with_fields(benchmark::State& state) {
    install_filter("debug", Format::Json);
    const QuietStderr quiet;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        BRINDEL_LOG_FIELDS(Level::Debug, target::walker, ({"target", "192.0.2.1:6001"}, {"sequence", sequence}),
                           "Walker {} sent tracer", 7);
        ++sequence;
    }
    state.SetItemsProcessed(state.iterations());
    detail::uninstall();
}
BENCHMARK(enabled_debug_json_with_fields);

}  // namespace

BENCHMARK_MAIN();
