#include "report/aggregator.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "report/report_lines.hpp"
#include "runtime/runtime.hpp"

namespace brindel {

using log::target::aggregator;

namespace {

// Queues one report line; a standard output that no longer takes them has
// ended the run already (see run_aggregator).
template <class Kind>
void print_or_end(typename Kind::Report& report, const std::optional<std::string>& tag, OutputMode mode) {
    report.timestamp = now_utc();
    report.tag = tag;
    const Result<std::string> line = Kind::format(report, mode);
    if (!line) {
        BRINDEL_ERROR(aggregator, "report serialization error: {}", line.error());
        return;
    }
    ReportLines::standard_output().write(line.value());
}

// The end of the report lines: a bounded wait for the writer, then what it
// could not write is counted on standard error, not lost without a word.
void settle_report_lines() {
    ReportLines& lines = ReportLines::standard_output();
    const std::uint64_t unwritten = lines.settle(report_settle_timeout);
    if (unwritten == 0) return;
    if (lines.failure() != 0) {
        BRINDEL_ERROR(aggregator, "{} report lines could not be written to standard output: {}", unwritten,
                      std::strerror(lines.failure()));
    } else {
        BRINDEL_ERROR(aggregator, "{} report lines could not be written to standard output: nobody read them in {}s",
                      unwritten, report_settle_timeout.count() / 1000);
    }
}

// Loss in the host's own receive buffers is not the firewall's; the first time
// a run sees it, one warning says so and names the remedy.
template <class Kind>
void warn_of_local_drops(const typename Kind::Report& totals, bool& warned) {
    if (warned || totals.local_drops == 0) return;
    warned = true;
    BRINDEL_WARN(aggregator,
                 "The kernel dropped {} datagrams in this host's own socket receive buffers; that loss is not the "
                 "firewall's. Larger buffers (--recv-buffer) avoid it",
                 totals.local_drops);
}

std::uint64_t milliseconds_between(Clock::time_point from, Clock::time_point to) { return interval_ms_of(to - from); }

}  // namespace

std::uint64_t interval_ms_of(Clock::duration elapsed) {
    const auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, ms));
}

template <class Kind>
boost::asio::awaitable<void> AggregatorHandle<Kind>::send_counters(CountersRef<Kind> counters) {
    BRINDEL_DEBUG(aggregator, "Actor handle received counters");
    // Messages are named locals, never temporaries of a co_await expression:
    // GCC 12 destroys such a temporary twice, which releases a shared_ptr once too often.
    AggregatorMessage<Kind> message(std::move(counters));
    if (!co_await tx_.send(std::move(message))) {
        BRINDEL_ERROR(aggregator, "Failed to send counters to aggregator: {}", "channel closed");
    }
}

template <class Kind>
boost::asio::awaitable<typename Kind::Report> AggregatorHandle<Kind>::finish() {
    auto totals = std::make_shared<typename Kind::Report>();
    AggregatorMessage<Kind> request(FinishRequest<Kind>{totals});
    const bool sent = co_await tx_.send(std::move(request));
    if (sent) co_await task_.join();
    co_return *totals;
}

// Both waits only wait; what won is taken after, so a tick that loses to a
// message is handled on the next turn.
template <class Kind>
boost::asio::awaitable<void> run_aggregator(Receiver<AggregatorMessage<Kind>> rx, std::uint64_t interval_ms,
                                            OutputMode mode, std::optional<std::string> tag,
                                            ReportExtras<Kind> extras, EndRun end_run) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, aggregator, ({"interval", interval_ms}), "Starting run_aggregator");
    // Every later report would be lost without a word, so a refused line
    // ends the run; its tracers are still settled and its results told.
    if (end_run) {
        ReportLines::standard_output().on_failure([end_run](int error) {
            BRINDEL_ERROR(aggregator, "Failed to write report to standard output: {}", std::strerror(error));
            end_run();
        });
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<CountersRef<Kind>> registered;
    // An interval beyond a century would overflow the clock's nanoseconds.
    constexpr std::uint64_t longest_interval_ms = 100ULL * 365 * 24 * 3600 * 1000;
    Ticker ticker(executor, std::chrono::milliseconds(std::min(interval_ms, longest_interval_ms)));
    co_await ticker.tick();
    typename Kind::Report previous_totals{};
    Clock::time_point previous_report = Clock::now();
    bool warned_of_drops = false;
    BRINDEL_DEBUG(aggregator, "Starting aggregator loop");

    enum Source : std::size_t { Tick = 0, Message = 1 };
    for (;;) {
        std::size_t source = Tick;
        if (rx.closed()) {
            co_await ticker.ready();
        } else {
            source = co_await first_of(ticker.ready(), rx.ready());
        }
        if (source == Tick) {
            ticker.take();
            if (registered.empty()) {
                BRINDEL_WARN(aggregator, "No counters registered");
                continue;
            }
            const auto totals = Kind::sum(registered);
            auto delta = Kind::difference(totals, previous_totals);
            previous_totals = totals;
            const Clock::time_point now = Clock::now();
            delta.interval_ms = milliseconds_between(previous_report, now);
            previous_report = now;
            if (extras) extras(delta, false);
            warn_of_local_drops<Kind>(totals, warned_of_drops);
            print_or_end<Kind>(delta, tag, mode);
            continue;
        }
        // Every message already queued is taken at once: a run registers one
        // record per session or port, and a wait per record would pace a
        // large run's start by this loop.
        while (auto message = rx.try_receive()) {
            if (auto* record = std::get_if<CountersRef<Kind>>(&*message)) {
                BRINDEL_DEBUG(aggregator, "Counters received");
                registered.push_back(std::move(*record));
                continue;
            }
            auto& request = std::get<FinishRequest<Kind>>(*message);
            auto totals = Kind::sum(registered);
            if (!registered.empty()) {
                // What was counted since the last interval line (the tracers
                // settled while the run ended) gets a last, shorter interval
                // line of its own, so that the interval lines add up to the totals.
                auto rest = Kind::difference(totals, previous_totals);
                rest.interval_ms = milliseconds_between(previous_report, Clock::now());
                if (extras) extras(rest, false);
                print_or_end<Kind>(rest, tag, mode);
            }
            totals.interval_ms = 0;
            totals.final = true;
            if (extras) extras(totals, true);
            warn_of_local_drops<Kind>(totals, warned_of_drops);
            if (!registered.empty()) print_or_end<Kind>(totals, tag, mode);
            settle_report_lines();
            *request.totals = totals;
            co_return;
        }
    }
}

template <class Kind>
AggregatorHandle<Kind> start_aggregator(std::uint64_t interval_ms, OutputMode mode, std::optional<std::string> tag,
                                        ReportExtras<Kind> extras, EndRun end_run) {
    auto [tx, rx] = make_channel<AggregatorMessage<Kind>>(aggregator_capacity);
    JoinHandle task = spawn([rx = std::move(rx), interval_ms, mode, tag = std::move(tag), extras = std::move(extras),
                             end_run = std::move(end_run)](TaskId) mutable {
        return run_aggregator<Kind>(std::move(rx), interval_ms, mode, std::move(tag), std::move(extras),
                                    std::move(end_run));
    });
    return AggregatorHandle<Kind>(std::move(tx), std::move(task));
}

template class AggregatorHandle<WalkerKind>;
template class AggregatorHandle<BouncerKind>;
template boost::asio::awaitable<void> run_aggregator<WalkerKind>(Receiver<AggregatorMessage<WalkerKind>>,
                                                                 std::uint64_t, OutputMode,
                                                                 std::optional<std::string>, ReportExtras<WalkerKind>,
                                                                 EndRun);
template boost::asio::awaitable<void> run_aggregator<BouncerKind>(Receiver<AggregatorMessage<BouncerKind>>,
                                                                  std::uint64_t, OutputMode,
                                                                  std::optional<std::string>,
                                                                  ReportExtras<BouncerKind>, EndRun);
template WalkerAggregator start_aggregator<WalkerKind>(std::uint64_t, OutputMode, std::optional<std::string>,
                                                       ReportExtras<WalkerKind>, EndRun);
template BouncerAggregator start_aggregator<BouncerKind>(std::uint64_t, OutputMode, std::optional<std::string>,
                                                         ReportExtras<BouncerKind>, EndRun);

}  // namespace brindel
