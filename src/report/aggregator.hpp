#pragma once
// The aggregator: one task per run that holds the run's counter records and
// prints what they gained in every reporting interval and, when the run ends,
// the totals since the start. It is reached only through its handle's channel.
// When a run ends is its main task's business.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "stats/counters.hpp"
#include "report/output.hpp"
#include "runtime/runtime.hpp"

namespace brindel {

// What the aggregator loop needs of the walker counter kind.
struct WalkerKind {
    using Counters = WalkerCounters;
    using Report = WalkerReport;
    static Report sum(const std::vector<std::shared_ptr<Counters>>& records) { return brindel::sum(records); }
    static Report difference(const Report& a, const Report& b) { return brindel::difference(a, b); }
    static Result<std::string> format(const Report& report, OutputMode mode) {
        return format_walker_report(report, mode);
    }
};

// What the aggregator loop needs of the bouncer counter kind.
struct BouncerKind {
    using Counters = BouncerCounters;
    using Report = BouncerReport;
    static Report sum(const std::vector<std::shared_ptr<Counters>>& records) { return brindel::sum(records); }
    static Report difference(const Report& a, const Report& b) { return brindel::difference(a, b); }
    static Result<std::string> format(const Report& report, OutputMode mode) {
        return format_bouncer_report(report, mode);
    }
};

// How many messages the aggregator's channel holds before a send waits.
inline constexpr std::size_t aggregator_capacity = 16;

// The "interval_ms" of an interval line that covers `elapsed`: rounded to the
// millisecond and at least 1, as 0 marks the totals line (a last, partial
// interval may last a fraction of a millisecond).
std::uint64_t interval_ms_of(std::chrono::steady_clock::duration elapsed);

template <class Kind>
using CountersRef = std::shared_ptr<typename Kind::Counters>;

// Fills in what a report line shows besides the counts (round trips, running
// sessions); called on the aggregator's loop for every report, `final` for the totals.
template <class Kind>
using ReportExtras = std::function<void(typename Kind::Report& report, bool final)>;

// A request for the run's totals: the aggregator prints them as its last
// report line, leaves them in `totals` and ends.
template <class Kind>
struct FinishRequest {
    std::shared_ptr<typename Kind::Report> totals;
};

template <class Kind>
using AggregatorMessage = std::variant<CountersRef<Kind>, FinishRequest<Kind>>;

// The sending side of an aggregator's channel, and the aggregator's task.
template <class Kind>
class AggregatorHandle {
public:
    AggregatorHandle(Sender<AggregatorMessage<Kind>> tx, JoinHandle task) : tx_(std::move(tx)), task_(std::move(task)) {}
    // Registers a record with the aggregator, waiting while its channel is full;
    // a closed channel is logged and the record dropped.
    boost::asio::awaitable<void> send_counters(CountersRef<Kind> counters);
    // Has the aggregator print the totals since the start as the final report
    // line and end; the totals (zeros when the aggregator is gone).
    boost::asio::awaitable<typename Kind::Report> finish();

private:
    Sender<AggregatorMessage<Kind>> tx_;
    JoinHandle task_;
};

// Ends the run; called (from any thread) once standard output has refused a report line.
using EndRun = std::function<void()>;

// The aggregator task's body; it returns once it has printed the totals and
// waited (at most report_settle_timeout) for the report lines to be written.
// Lines go through ReportLines::standard_output(), so a reader that does not
// read never holds up the run.
template <class Kind>
boost::asio::awaitable<void> run_aggregator(Receiver<AggregatorMessage<Kind>> rx, std::uint64_t interval_ms,
                                            OutputMode mode, std::optional<std::string> tag,
                                            ReportExtras<Kind> extras, EndRun end_run = {});

// Creates the channel, starts run_aggregator as a task and returns its handle.
template <class Kind>
AggregatorHandle<Kind> start_aggregator(std::uint64_t interval_ms, OutputMode mode, std::optional<std::string> tag,
                                        ReportExtras<Kind> extras = {}, EndRun end_run = {});

using WalkerAggregator = AggregatorHandle<WalkerKind>;
using BouncerAggregator = AggregatorHandle<BouncerKind>;

}  // namespace brindel
