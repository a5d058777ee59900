#include "bouncer/bouncer_totals.hpp"

namespace brindel {

void BouncerTotals::reserve(std::size_t sockets) {
    records_ = std::make_unique<const BouncerCounters*[]>(sockets);
    room_ = sockets;
}

// The record is written before the count that makes readers see it.
void BouncerTotals::add(const BouncerCounters* counters) noexcept {
    const std::size_t n = published_.load(std::memory_order_relaxed);
    if (n >= room_) return;
    records_[n] = counters;
    published_.store(n + 1, std::memory_order_release);
}

TotalCounts BouncerTotals::sum() const noexcept {
    const std::size_t n = published_.load(std::memory_order_acquire);
    std::uint64_t received = 0;
    std::uint64_t drops = 0;
    for (std::size_t i = 0; i < n; ++i) {
        received += records_[i]->pkts_rcvd.load(std::memory_order_relaxed);
        drops += records_[i]->local_drops.load(std::memory_order_relaxed);
    }
    return TotalCounts{static_cast<std::uint32_t>(received), static_cast<std::uint32_t>(drops)};
}

// Two loops that find the kept sum stale at the same moment both sum, and
// the later store wins; either sum is a true one. The sum and its time are
// two words, so a reader may pair a sum with the time of the next one: it
// is at most one `fresh_for` older than it seems.
TotalCounts BouncerTotals::read() const noexcept {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t at = kept_at_.load(std::memory_order_acquire);
    const std::int64_t fresh = std::chrono::duration_cast<std::chrono::steady_clock::duration>(fresh_for).count();
    if (at != 0 && now - at < fresh) {
        const std::uint64_t kept = kept_.load(std::memory_order_relaxed);
        return TotalCounts{static_cast<std::uint32_t>(kept >> 32), static_cast<std::uint32_t>(kept)};
    }
    const TotalCounts counts = sum();
    kept_.store((std::uint64_t{counts.received} << 32) | counts.local_drops, std::memory_order_relaxed);
    kept_at_.store(now, std::memory_order_release);
    return counts;
}

}  // namespace brindel
