#pragma once
// The bounds on the replies a bouncer holds for walkers that ask for them
// late: how long one may be held and how many the process holds at once.
// Holding them is reply_route's and the engines' business.

#include <chrono>
#include <cstddef>

namespace brindel {

// The longest delay a bouncer holds a reply for unless told otherwise
// (--max-delay), and the most that can be asked for.
inline constexpr std::chrono::seconds default_longest_delay{600};
inline constexpr std::chrono::seconds longest_delay_cap{3600};

// The most replies a bouncer process holds at once unless told otherwise
// (--max-held), and the most that can be asked for.
inline constexpr std::size_t default_most_held = 65536;
inline constexpr std::size_t most_held_cap = std::size_t{1} << 20;

// How long a bouncer holds a reply at most, and how many at once.
struct HoldLimits {
    std::chrono::milliseconds longest = default_longest_delay;
    std::size_t most = default_most_held;
};

}  // namespace brindel
