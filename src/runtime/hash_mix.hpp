#pragma once
// The 64-bit mixer (splitmix64's finaliser) of the tables that are filled
// from the network and seeded at random, so that a sender cannot aim at the
// slot of another source. Seeding and the tables themselves are their owners'.

#include <cstdint>

namespace brindel {

// Spreads every bit of `x` over the whole word.
inline std::uint64_t hash_mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace brindel
