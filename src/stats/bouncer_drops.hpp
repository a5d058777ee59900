#pragma once
// What the bouncer's own sockets dropped while this walker ran, from two
// readings of its totals (ask_totals: one before the sessions start, one once
// they have settled), and the verdict line that says whether those drops
// explain the walker's losses. Plain values and text; asking is
// walker/bouncer_totals_check's business.

#include <cstdint>
#include <string>

#include "wire/extension.hpp"

namespace brindel {

// The datagrams the bouncer took from its sockets and those its sockets
// dropped between two readings, whoever sent them.
struct BouncerDrops {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;

    // The share of what reached the bouncer's sockets that they dropped, in per cent.
    double percent() const;

    friend bool operator==(const BouncerDrops&, const BouncerDrops&) = default;
};

// The counts between reading `before` and reading `after`; the wire carries
// them modulo 2^32, so the difference is taken the same way.
BouncerDrops drops_between(const TotalCounts& before, const TotalCounts& after);

// The verdict block's line on the bouncer's drops, for a walker that sent
// `sent` tracers and lost `lost`; empty when the bouncer dropped none or the
// walker lost none:
//   "Bouncer host dropped 41 % of the tracers it received: the bouncer, not the firewall, is the limit"
// when its share of drops is at least 80 % of the walker's share of losses;
// "...: that explains a part of the 30 % this walker lost" when it is less.
std::string format_bouncer_drops_line(const BouncerDrops& drops, std::uint64_t sent, std::uint64_t lost);

}  // namespace brindel
