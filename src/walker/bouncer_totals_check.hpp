#pragma once
// The walker's question on the bouncer's own totals (ask_totals): the
// datagrams every socket of the bouncer took and dropped, asked once before
// the sessions start (in the probe itself) and once after they have settled,
// when the walker lost tracers, so that the difference is what the bouncer's
// host dropped during this run. A run without losses sends nothing more than
// its probes and tracers. An overloaded bouncer makes every port lossy, so
// the last question goes to several ports in turn and is sent again until
// one answers, within bounds; one INFO line a round says how many went. What
// the counts mean is stats/bouncer_drops'.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "stats/bouncer_drops.hpp"
#include "walker/walker_probe.hpp"
#include "stats/verdicts.hpp"
#include "wire/extension.hpp"

namespace brindel {

// The ports to ask the totals through, best first: the open ports, then the
// lossy ones, then the rest, at most `most` of them.
std::vector<std::uint16_t> totals_ports(std::span<const PortOutcome> ports, std::size_t most = 16);

// Asks `bouncer` for its totals through `ports` (`per_round` of them a
// round after a first round of one, in turn, so that a port that answered
// nothing is asked again when the list comes round to it), for at most
// `budget`, from a socket bound to `local` (to any port when that one is
// taken); waits up to `round` for each round's replies. None when no port
// answered, or when the bouncer answered without the totals (one of an
// earlier version).
// The totals a bouncer told, if it did, and how many questions went for them.
struct TotalsAnswer {
    std::optional<TotalCounts> totals;
    std::uint64_t queries = 0;
};

boost::asio::awaitable<TotalsAnswer> ask_bouncer_totals(const boost::asio::ip::udp::endpoint& local,
                                                                      const boost::asio::ip::address& bouncer,
                                                                      std::span<const std::uint16_t> ports,
                                                                      std::uint64_t key,
                                                                      std::chrono::steady_clock::duration round,
                                                                      std::chrono::steady_clock::duration budget,
                                                                      std::size_t per_round);

// What the bouncer took and dropped since it told `before`, for a walker
// that lost `lost` tracers; none when it lost none or no port answered. It
// is asked first from the probe's own address and port to `probed`, the
// port the probe went to, so that a stateful firewall that still keeps the
// probe's flow takes the question as part of it, then through the walk's
// ports (totals_ports), for at most 10 s.
struct DropsAnswer {
    std::optional<BouncerDrops> drops;
    std::uint64_t queries = 0;
};
boost::asio::awaitable<DropsAnswer> drops_since(const ProbeOutcome& probe, std::uint16_t probed,
                                                                const TotalCounts& before, std::uint64_t lost,
                                                                std::span<const PortOutcome> ports, std::uint64_t key,
                                                                std::chrono::steady_clock::duration round);

}  // namespace brindel
