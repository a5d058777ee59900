#include "walker/flow_bits.hpp"

namespace brindel {

FlowBits::FlowBits(std::size_t sessions, std::size_t ports)
    : sessions_(sessions), words_((ports + 63) / 64), memory_(sessions * words_ * 2 * sizeof(std::uint64_t)) {}

FlowSlice FlowBits::take() {
    const std::size_t slot = next_.fetch_add(1, std::memory_order_relaxed);
    if (slot >= sessions_) return {};
    std::uint64_t* at = memory_.as<std::uint64_t>() + slot * words_ * 2;
    return {at, at + words_};
}

}  // namespace brindel
