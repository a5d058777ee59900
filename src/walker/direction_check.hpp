#pragma once
// The walker's question on the loss direction, put once the sessions have
// settled every tracer: for each blocked or lossy port, the bouncer's count
// of the tracers it received from this walker's run there, asked through
// a port that is open. What the counts mean is stats/loss_direction's.

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "runtime/result.hpp"
#include "stats/loss_direction.hpp"
#include "stats/verdicts.hpp"

namespace brindel {

// Asks `bouncer` about every port of `ports` (ascending) that lost tracers,
// through the lowest open port, and, should that one answer nothing, through
// the next open ones (three in all); each question is sent up to three
// times, `round` apart, in batches, for at most 30 s in all. The counts
// asked are those of run `run_id`, or of this walker's address when it is 0
// (the bouncer keys them by address only). Judges every asked port. Fails
// only when its socket cannot be opened.
boost::asio::awaitable<Result<DirectionReport>> check_loss_direction(const boost::asio::ip::address& bouncer,
                                                                     std::span<const PortOutcome> ports,
                                                                     std::uint64_t key,
                                                                     std::chrono::steady_clock::duration round,
                                                                     std::uint64_t run_id);

}  // namespace brindel
