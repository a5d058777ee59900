#pragma once
// The aggregator: one task per run that holds the run's counter records,
// prints what they gained in every reporting interval and, on CTRL+C, the
// totals since the start. It is reached only through its handle's channel.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channel.hpp"
#include "output.hpp"

namespace brindel {

// How many records the aggregator's channel holds before send_counters waits.
inline constexpr std::size_t aggregator_capacity = 16;

template <class Kind>
using CountersRef = std::shared_ptr<typename Kind::Counters>;

// The sending side of an aggregator's channel.
template <class Kind>
class AggregatorHandle {
public:
    explicit AggregatorHandle(Sender<CountersRef<Kind>> tx) : tx_(std::move(tx)) {}
    // Registers a record with the aggregator, waiting while its channel is full;
    // a closed channel is logged and the record dropped.
    boost::asio::awaitable<void> send_counters(CountersRef<Kind> counters);

private:
    Sender<CountersRef<Kind>> tx_;
};

// The aggregator task's body; it never returns.
template <class Kind>
boost::asio::awaitable<void> run_aggregator(Receiver<CountersRef<Kind>> rx, std::uint64_t interval_ms,
                                            OutputMode mode, std::optional<std::string> tag);

// Creates the channel, starts run_aggregator as a detached task and returns its handle.
template <class Kind>
AggregatorHandle<Kind> start_aggregator(std::uint64_t interval_ms, OutputMode mode, std::optional<std::string> tag);

using WalkerAggregator = AggregatorHandle<WalkerKind>;
using BouncerAggregator = AggregatorHandle<BouncerKind>;

}  // namespace brindel
