#pragma once
// Per-port results of one event loop: for every port of the bouncer's range,
// what became of the tracers the loop's sessions sent there, the last ICMP
// report, and a coarse round-trip histogram. The loop's thread writes its
// table; any thread merges tables into plain per-port records. Judging a port
// from its record and printing it are left to others.

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "icmp.hpp"
#include "result.hpp"
#include "rtt_histogram.hpp"

namespace brindel {

// Why a destination was reported unreachable, from the ICMP type and code or the send error.
// The kinds are the ICMP module's.
using UnreachableKind = IcmpKind;

// The number of UnreachableKind values.
inline constexpr std::size_t unreachable_kind_count = static_cast<std::size_t>(IcmpKind::Other) + 1;

// One ICMP report, as the ICMP module keeps it.
using PortIcmp = IcmpDetail;

// What became of a set of tracers. Send errors other than unreachable ones
// say nothing about the path, so they do not count as settled.
struct TracerOutcomes {
    std::uint64_t rcvd = 0;
    std::uint64_t lost = 0;
    std::uint64_t unreachable = 0;
    std::uint64_t send_error = 0;

    // Tracers whose fate tells something about the path: answered, lost or refused.
    std::uint64_t settled() const { return rcvd + lost + unreachable; }

    friend bool operator==(const TracerOutcomes&, const TracerOutcomes&) = default;
};

// Round trips of one port from the coarse histogram, in nanoseconds; zeros when none.
struct PortRtt {
    std::uint64_t count = 0;
    std::uint64_t p50_ns = 0;
    std::uint64_t p99_ns = 0;
    std::uint64_t max_ns = 0;

    friend bool operator==(const PortRtt&, const PortRtt&) = default;
};

// The merged results of one port over every loop.
struct PortResult {
    std::uint16_t port = 0;
    std::uint64_t sent = 0;
    // Every tracer, the first walks included.
    TracerOutcomes all;
    // Tracers sent after their session had finished its first walk.
    TracerOutcomes after_first;
    // all.unreachable split by kind, indexed by UnreachableKind.
    std::array<std::uint64_t, unreachable_kind_count> unreachable_by_kind{};
    PortRtt rtt;
    // The last ICMP report that some loop recorded, if any did.
    std::optional<PortIcmp> icmp;

    // The tracers a port is judged by: those after the first walk when any of
    // them settled, otherwise all of them, which are then the first walk's.
    const TracerOutcomes& judged() const { return after_first.settled() > 0 ? after_first : all; }

    friend bool operator==(const PortResult&, const PortResult&) = default;
};

// Every port's result, in port order, and their sums.
struct PortResults {
    std::vector<PortResult> ports;
    // Sums over all ports, with the round trips of all their histograms; its
    // port is 0 and it has no ICMP report.
    PortResult totals;
};

// The per-port layout: 8 sub-buckets per power of two, so a port's round-trip
// figures are within 6.25 %, coarser than the loop-wide RttHistogram's 1 %.
using CoarseLayout = LogLinear<3>;

// The results of one loop for ports low..high, indexed by port - low. One
// thread records; the recording calls add by plain relaxed loads and stores,
// which other threads read whole while it goes on.
class PortTable {
public:
    // A table for ports low..high (none when low > high) whose round trips
    // are taken into 1 µs..max_rtt_ns as in RttHistogram.
    PortTable(std::uint16_t low, std::uint16_t high, std::uint64_t max_rtt_ns);
    ~PortTable();
    PortTable(const PortTable&) = delete;
    PortTable& operator=(const PortTable&) = delete;

    // The first port of the range.
    std::uint16_t low() const { return low_; }
    // The last port of the range.
    std::uint16_t high() const { return high_; }
    // The number of ports.
    std::size_t size() const { return size_; }
    // The ceiling of the recorded round trips.
    std::uint64_t max_rtt_ns() const { return max_rtt_ns_; }

    // A tracer left for the port at `index`, whether or not the send worked.
    void on_sent(std::size_t index) noexcept { bump(cell(index).sent); }

    // Its reply came back after `rtt_ns`.
    void on_received(std::size_t index, std::uint64_t rtt_ns, bool after_first_walk) noexcept {
        Cells& c = cell(index);
        bump(c.rcvd);
        if (after_first_walk) bump(c.rcvd_after_first);
        const std::size_t b = CoarseLayout::bucket_of(clamp_rtt(rtt_ns, max_rtt_ns_));
        if (!rtt_row_used_[b].load(std::memory_order_relaxed)) rtt_row_used_[b].store(true, std::memory_order_relaxed);
        std::atomic_ref<std::uint32_t> count(rtt_[b * size_ + index]);
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // No reply came before the deadline.
    void on_lost(std::size_t index, bool after_first_walk) noexcept {
        Cells& c = cell(index);
        bump(c.lost);
        if (after_first_walk) bump(c.lost_after_first);
    }

    // The destination was reported unreachable without an ICMP report to keep.
    void on_unreachable(std::size_t index, UnreachableKind kind, bool after_first_walk) noexcept {
        assert(static_cast<std::size_t>(kind) < unreachable_kind_count);
        Cells& c = cell(index);
        bump(c.unreachable[static_cast<std::size_t>(kind)]);
        if (after_first_walk) bump(c.unreachable_after_first);
    }

    // The destination was reported unreachable by `icmp`, which becomes the port's last report.
    void on_unreachable(std::size_t index, UnreachableKind kind, const PortIcmp& icmp, bool after_first_walk) noexcept {
        on_unreachable(index, kind, after_first_walk);
        store_icmp(cell(index), icmp);
    }

    // The send failed for a reason other than an unreachable destination.
    void on_send_error(std::size_t index, bool after_first_walk) noexcept {
        Cells& c = cell(index);
        bump(c.send_error);
        if (after_first_walk) bump(c.send_error_after_first);
    }

    // The last ICMP report of the port at `index`, read whole; empty when there
    // is none, or in the unlikely case that the writer kept replacing it during
    // a bounded number of attempts.
    std::optional<PortIcmp> last_icmp(std::size_t index) const;

    // Sums the tables, which must cover the same range, into one record per
    // port; an empty list gives no ports.
    friend Result<PortResults> merge_ports(std::span<const PortTable* const> tables);

private:
    struct Cells {
        std::atomic<std::uint64_t> sent{0};
        std::atomic<std::uint64_t> rcvd{0};
        std::atomic<std::uint64_t> lost{0};
        std::atomic<std::uint64_t> send_error{0};
        std::array<std::atomic<std::uint64_t>, unreachable_kind_count> unreachable{};
        std::atomic<std::uint64_t> rcvd_after_first{0};
        std::atomic<std::uint64_t> lost_after_first{0};
        std::atomic<std::uint64_t> unreachable_after_first{0};
        std::atomic<std::uint64_t> send_error_after_first{0};
        // The last ICMP report: odd while being replaced, 0 when there is none.
        std::atomic<std::uint64_t> icmp_version{0};
        std::array<std::atomic<std::uint64_t>, 3> icmp_words{};
    };

    static void bump(std::atomic<std::uint64_t>& a) noexcept {
        a.store(a.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    Cells& cell(std::size_t index) noexcept {
        assert(index < size_);
        return cells_[index];
    }
    static void store_icmp(Cells& c, const PortIcmp& icmp) noexcept;

    std::uint16_t low_;
    std::uint16_t high_;
    std::size_t size_;
    std::uint64_t max_rtt_ns_;
    std::size_t rtt_buckets_;
    std::unique_ptr<Cells[]> cells_;
    // rtt_buckets_ rows of size_ counts, bucket-major, in pages of their own,
    // and which rows were ever written, so that readers pass over the others.
    std::unique_ptr<std::atomic<bool>[]> rtt_row_used_;
    std::uint32_t* rtt_ = nullptr;
    std::size_t rtt_bytes_ = 0;
};

Result<PortResults> merge_ports(std::span<const PortTable* const> tables);

}  // namespace brindel
