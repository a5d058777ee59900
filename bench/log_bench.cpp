// Cost of one log statement: disabled (what the per-datagram TRACE and DEBUG
// events cost at the default filter), rate-limited and suppressed (what a
// flood of junk costs per datagram), and enabled, formatted and written to
// standard error directly or through the line queue; standard error is sent
// to /dev/null while the benchmark runs.
#include "log/log.hpp"
#include "log/log_sink.hpp"

#include <chrono>
#include <cstdint>
#include <string>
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

void install_filter(std::string_view filter, Format format, LineQueue* queue = nullptr) {
    detail::Sink sink;
    sink.filter = detail::parse_filter(filter, nullptr);
    sink.format = format;
    sink.colour = true;
    if (queue != nullptr) sink.write = [queue](std::string_view line) { queue->push(line); };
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

void disabled_debug_limited(benchmark::State& state) {
    install_filter("", Format::Text);
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        BRINDEL_DEBUG_LIMITED(target::bouncer, "Bouncer id {} invalid key {}", 7, sequence);
        benchmark::DoNotOptimize(++sequence);
    }
    state.SetItemsProcessed(state.iterations());
    detail::uninstall();
}
BENCHMARK(disabled_debug_limited);

// A flood: after the first five of each second, every event is suppressed
// and counted; with several threads they share the statement's counters.
void suppressed_error_limited(benchmark::State& state) {
    if (state.thread_index() == 0) install_filter("", Format::Text);
    const QuietStderr quiet;
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        BRINDEL_ERROR_LIMITED(target::bouncer, "Bouncer id {} deserialization failed on packet from {}", 7,
                              sequence);
        benchmark::DoNotOptimize(++sequence);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) detail::uninstall();
}
BENCHMARK(suppressed_error_limited)->Threads(1)->Threads(4);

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

// What a logging thread pays when a thread of the queue does the writing; a
// line that does not fit is dropped, which the counter shows.
void enabled_debug_text_queued(benchmark::State& state) {
    const QuietStderr quiet;
    LineQueue queue(256 * 1024, fd_writer(STDERR_FILENO), [](std::uint64_t) { return std::string("dropped\n"); });
    install_filter("brindel::walker=debug", Format::Text, &queue);
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        BRINDEL_DEBUG(target::walker, "Walker {} sent tracer {}", 7, sequence);
        ++sequence;
    }
    state.SetItemsProcessed(state.iterations());
    detail::uninstall();
    queue.flush(std::chrono::seconds(5));
    state.counters["dropped"] = static_cast<double>(queue.dropped());
}
BENCHMARK(enabled_debug_text_queued);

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
