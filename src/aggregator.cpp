#include "aggregator.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "runtime.hpp"

namespace brindel {

using log::target::aggregator;

namespace {

ReportTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Prints one report; a report line that standard output no longer takes ends
// the run, since every later report would be lost without a word.
template <class Kind>
void print_or_end(typename Kind::Report& report, const std::optional<std::string>& tag, OutputMode mode) {
    report.timestamp = now_utc();
    report.tag = tag;
    if (!Kind::print(report, mode)) {
        BRINDEL_ERROR(aggregator, "Failed to write report to standard output: {}", std::strerror(errno));
        end_process(1);
    }
}

}  // namespace

template <class Kind>
boost::asio::awaitable<void> AggregatorHandle<Kind>::send_counters(CountersRef<Kind> counters) {
    BRINDEL_DEBUG(aggregator, "Actor handle received counters");
    if (!co_await tx_.send(std::move(counters))) {
        BRINDEL_ERROR(aggregator, "Failed to send counters to aggregator: {}", "channel closed");
    }
}

// The interrupt listener is set up once, before the first wait, and kept for
// the whole loop, so that an interrupt that arrives while a report is being
// printed is not missed. All three waits only wait; what won is taken after.
template <class Kind>
boost::asio::awaitable<void> run_aggregator(Receiver<CountersRef<Kind>> rx, std::uint64_t interval_ms,
                                            OutputMode mode, std::optional<std::string> tag) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, aggregator, ({"interval", interval_ms}), "Starting run_aggregator");
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<CountersRef<Kind>> registered;
    // An interval beyond a century would overflow the clock's nanoseconds.
    constexpr std::uint64_t longest_interval_ms = 100ULL * 365 * 24 * 3600 * 1000;
    Ticker ticker(executor, std::chrono::milliseconds(std::min(interval_ms, longest_interval_ms)));
    co_await ticker.tick();
    typename Kind::Report previous_totals{};
    BRINDEL_DEBUG(aggregator, "Starting aggregator loop");
    InterruptListener interrupt(executor);

    enum Source : std::size_t { Interrupt = 0, Tick = 1, Record = 2 };
    for (;;) {
        const std::size_t source = rx.closed() ? co_await first_of(interrupt.ready(), ticker.ready())
                                               : co_await first_of(interrupt.ready(), ticker.ready(), rx.ready());
        switch (source) {
            case Interrupt: {
                BRINDEL_INFO(aggregator, "CTRL+C, exiting");
                if (!registered.empty()) {
                    auto totals = Kind::sum(registered);
                    print_or_end<Kind>(totals, tag, mode);
                }
                end_process(0);
            }
            case Tick: {
                ticker.take();
                if (registered.empty()) {
                    BRINDEL_WARN(aggregator, "No counters registered");
                    break;
                }
                const auto totals = Kind::sum(registered);
                auto delta = Kind::difference(totals, previous_totals);
                previous_totals = totals;
                print_or_end<Kind>(delta, tag, mode);
                break;
            }
            case Record: {
                // Every record already queued is taken at once: a run registers
                // one per session or port, and a wait per record would pace a
                // large run's start by this loop.
                while (auto record = rx.try_receive()) {
                    BRINDEL_DEBUG(aggregator, "Counters received");
                    registered.push_back(std::move(*record));
                }
                break;
            }
        }
    }
}

template <class Kind>
AggregatorHandle<Kind> start_aggregator(std::uint64_t interval_ms, OutputMode mode, std::optional<std::string> tag) {
    auto [tx, rx] = make_channel<CountersRef<Kind>>(aggregator_capacity);
    spawn([rx = std::move(rx), interval_ms, mode, tag = std::move(tag)](TaskId) mutable {
        return run_aggregator<Kind>(std::move(rx), interval_ms, mode, std::move(tag));
    });
    return AggregatorHandle<Kind>(std::move(tx));
}

template class AggregatorHandle<WalkerKind>;
template class AggregatorHandle<BouncerKind>;
template boost::asio::awaitable<void> run_aggregator<WalkerKind>(Receiver<CountersRef<WalkerKind>>, std::uint64_t,
                                                                 OutputMode, std::optional<std::string>);
template boost::asio::awaitable<void> run_aggregator<BouncerKind>(Receiver<CountersRef<BouncerKind>>, std::uint64_t,
                                                                  OutputMode, std::optional<std::string>);
template WalkerAggregator start_aggregator<WalkerKind>(std::uint64_t, OutputMode, std::optional<std::string>);
template BouncerAggregator start_aggregator<BouncerKind>(std::uint64_t, OutputMode, std::optional<std::string>);

}  // namespace brindel
