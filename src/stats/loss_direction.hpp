#pragma once
// Where a blocked or lossy port lost its tracers, from the walker's own
// counts and the bouncer's counts of the tracers it received from this
// walker's address: on the request path (they never reached the bouncer),
// the reply path (they reached it, their replies did not come back) or the
// bouncer's host (its own socket dropped them), and the lines that show it.
// Asking the bouncer is walker/direction_check's business.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stats/verdicts.hpp"
#include "wire/extension.hpp"

namespace brindel {

// The text of a port that cannot be told.
inline constexpr const char* direction_unknown = "direction unknown";

// One asked port: the bouncer's counts (none when it did not answer) and where its tracers were lost.
struct PortDirection {
    std::uint16_t port = 0;
    std::optional<TallyCounts> counts;
    std::string where;

    friend bool operator==(const PortDirection&, const PortDirection&) = default;
};

// The whole question put to the bouncer at the end of a run.
struct DirectionReport {
    // The open port the questions went through; none when no port was open.
    std::optional<std::uint16_t> through;
    std::uint64_t queries = 0;  // datagrams sent, resends included
    std::uint64_t replies = 0;  // valid replies received
    std::vector<PortDirection> ports;  // ascending
    // The bouncer counts this walker's tracers by its address alone (it does
    // not key them by the run id), so other walkers on its host count too.
    bool by_address = false;
};

// Whether a port's tracers are worth asking about: it is dropped, rejected or lossy.
bool lost_tracers(const PortOutcome& port);

// Where `port` lost its tracers, by the bouncer's `counts`: "request path",
// "reply path", "bouncer host", several of them joined by " and " (the one
// that lost most first), or direction_unknown when there are no counts or
// they cannot be this walker's alone.
std::string judge_direction(const PortOutcome& port, const std::optional<TallyCounts>& counts);

// The verdict block's lines on the loss direction, "\n" after each, with
// what makes the counts untrustworthy where something does.
std::string format_direction_block(const DirectionReport& report);

}  // namespace brindel
