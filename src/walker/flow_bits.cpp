/*
 * Splits one block of memory into two equal bit tables, each with one row of whole words per port.
 */
#include "walker/flow_bits.hpp"

namespace brindel {

// 65 sessions need (65 + 63) / 64 = 2 words a row. The members build on one another, so their
// declaration order matters.
FlowBits::FlowBits(std::size_t sessions, std::size_t ports)
    : sessions_(sessions),
      words_((sessions + 63) / 64),
      memory_(ports * words_ * 2 * sizeof(std::uint64_t)),
      failed_(memory_.as<std::uint64_t>()),
      later_(failed_ + ports * words_) {}

}  // namespace brindel
