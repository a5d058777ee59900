#pragma once
// Per-port results of the walker's sessions: for every port of the bouncer's
// range, what became of the tracers sent there, the replies that came late,
// the flows (session sockets) that tried it and got through, the last ICMP
// report, and a coarse
// round-trip histogram. A table is written by the thread of one event
// loop, or, for large ranges, by every loop at once; any thread merges tables
// into plain per-port records. Judging a port from its record and printing it
// are left to others.

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wire/icmp.hpp"
#include "runtime/result.hpp"
#include "stats/rtt_histogram.hpp"
#include "stats/zero_pages.hpp"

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

// The flows of a set of ports, a flow being one session socket with one port.
struct FlowOutcomes {
    // Flows that sent a tracer.
    std::uint64_t attempted = 0;
    // Flows that got at least one reply.
    std::uint64_t answered = 0;
    // Flows that sent at least `repeated_flow_tries` tracers and got no reply to
    // any, counted as their sessions end.
    std::uint64_t unanswered_repeatedly = 0;
    // The tracers that flows without any reply sent, counted as their sessions end.
    std::uint64_t silent_tracers = 0;

    std::uint64_t never_answered() const { return attempted > answered ? attempted - answered : 0; }

    friend bool operator==(const FlowOutcomes&, const FlowOutcomes&) = default;
};

// The tracers a flow must have sent, all unanswered, before its silence
// counts against the port rather than against chance.
inline constexpr std::uint32_t repeated_flow_tries = 3;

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
    FlowOutcomes flows;
    // The last ICMP report that some loop recorded, if any did.
    std::optional<PortIcmp> icmp;
    // The errno of a failed send (all.send_error) that some loop recorded
    // last; 0 when none failed.
    int send_errno = 0;
    // Lost tracers whose reply came after their deadline, within the late window.
    std::uint64_t late = 0;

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

// Who records into a table: the thread of one loop, or the threads of several loops at once.
enum class PortTableWriters { One, Many };

// The most port records (ports times loops) for which every loop keeps a table
// of its own: about 1 MiB at 64 bytes of counts and some 64 one-byte round-trip
// counts per port.
inline constexpr std::size_t per_loop_port_records = 8192;

// Whether the `loops` loops of a run share one table of `ports` ports (written
// by PortTableWriters::Many) instead of keeping one each.
constexpr bool share_port_table(std::size_t ports, std::size_t loops) {
    return loops > 1 && ports * loops > per_loop_port_records;
}

// The results for ports low..high, indexed by port - low, of one loop or of
// all loops of a run. With one writer the recording calls add by plain relaxed
// loads and stores; with many, by relaxed read-modify-writes. Other threads
// read the counts whole while they grow. A table takes cache lines of its own,
// so that what other loops write next to it never evicts what it reads.
class alignas(64) PortTable {
public:
    // A table for ports low..high (none when low > high) whose round trips
    // are taken into 1 µs..max_rtt_ns as in RttHistogram.
    PortTable(std::uint16_t low, std::uint16_t high, std::uint64_t max_rtt_ns,
              PortTableWriters writers = PortTableWriters::One);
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
    // Whether one thread or several record into the table.
    PortTableWriters writers() const { return many_ ? PortTableWriters::Many : PortTableWriters::One; }

    // A tracer left for the port at `index`, whether or not the send worked.
    void on_sent(std::size_t index) noexcept { add(counts(index).sent); }

    // Its reply came back after `rtt_ns`.
    void on_received(std::size_t index, std::uint64_t rtt_ns, bool after_first_walk) noexcept {
        Counts& c = counts(index);
        add(c.rcvd);
        if (after_first_walk) add(c.rcvd_after_first);
        count_rtt(CoarseLayout::bucket_of(clamp_rtt(rtt_ns, max_rtt_ns_)), index);
    }

    // No reply came before the deadline.
    void on_lost(std::size_t index, bool after_first_walk) noexcept {
        Counts& c = counts(index);
        add(c.lost);
        if (after_first_walk) add(c.lost_after_first);
    }

    // The destination was reported unreachable without an ICMP report to keep.
    void on_unreachable(std::size_t index, UnreachableKind kind, bool after_first_walk) noexcept {
        assert(static_cast<std::size_t>(kind) < unreachable_kind_count);
        if (after_first_walk) add(counts(index).unreachable_after_first);
        add(refusals(index).by_kind[static_cast<std::size_t>(kind)]);
    }

    // The destination was reported unreachable by `icmp`, which becomes the port's last report.
    void on_unreachable(std::size_t index, UnreachableKind kind, const PortIcmp& icmp, bool after_first_walk) noexcept {
        on_unreachable(index, kind, after_first_walk);
        store_icmp(refusals(index), icmp);
    }

    // A session sent its first tracer to the port.
    void on_flow_attempted(std::size_t index) noexcept { add(flows(index).attempted); }
    // A session got its first reply from the port.
    void on_flow_answered(std::size_t index) noexcept { add(flows(index).answered); }
    // A session ends without a reply from the port to repeated_flow_tries tracers or more.
    void on_flow_unanswered_repeatedly(std::size_t index) noexcept { add(flows(index).unanswered_repeatedly); }
    // A session ends without any reply from the port to the `tracers` it sent there.
    void on_flow_silent(std::size_t index, std::uint64_t tracers) noexcept {
        add(flows(index).silent_tracers, tracers);
    }
    // The reply to a tracer already lost came after its deadline, within the late window.
    void on_late(std::size_t index) noexcept { add(flows(index).late, 1); }

    // The send failed for a reason other than an unreachable destination,
    // with `error` (an errno; 0 when unknown), which the port keeps as its last.
    void on_send_error(std::size_t index, bool after_first_walk, int error = 0) noexcept {
        Counts& c = counts(index);
        add(c.send_error);
        if (after_first_walk) add(c.send_error_after_first);
        if (error != 0) {
            std::atomic_ref<std::uint64_t> last(refusals(index).send_errno);
            if (last.load(std::memory_order_relaxed) != static_cast<std::uint64_t>(error))
                last.store(static_cast<std::uint64_t>(error), std::memory_order_relaxed);
        }
    }

    // The last ICMP report of the port at `index`, read whole; empty when there
    // is none, or in the unlikely case that writers kept replacing it during a
    // bounded number of attempts.
    std::optional<PortIcmp> last_icmp(std::size_t index) const;

    // Sums the tables, which must cover the same range, into one record per
    // port; an empty list gives no ports.
    friend Result<PortResults> merge_ports(std::span<const PortTable* const> tables);
    // The flows of every port of the tables, summed; cheaper than a merge.
    friend FlowOutcomes sum_flows(std::span<const PortTable* const> tables);

private:
    // What every tracer touches, one cache line per port, so that loops
    // sharing a table never share a line between two ports.
    struct alignas(64) Counts {
        std::uint64_t sent;
        std::uint64_t rcvd;
        std::uint64_t lost;
        std::uint64_t send_error;
        std::uint64_t rcvd_after_first;
        std::uint64_t lost_after_first;
        std::uint64_t unreachable_after_first;
        std::uint64_t send_error_after_first;
    };

    // What changes seldom: once per flow, a few times per session and port,
    // and once per late reply, which a well-chosen deadline makes rare.
    struct Flows {
        std::uint64_t attempted;
        std::uint64_t answered;
        std::uint64_t unanswered_repeatedly;
        std::uint64_t silent_tracers;
        std::uint64_t late;
    };

    // What only refused tracers and failed sends touch.
    struct Refusals {
        std::array<std::uint64_t, unreachable_kind_count> by_kind;
        // The last ICMP report: odd while being replaced, 0 when there is none.
        std::uint64_t icmp_version;
        std::array<std::uint64_t, 3> icmp_words;
        // The errno of the last failed send; 0 when none failed.
        std::uint64_t send_errno;
    };


    void add(std::uint64_t& cell, std::uint64_t n = 1) noexcept {
        std::atomic_ref<std::uint64_t> a(cell);
        if (many_) {
            a.fetch_add(n, std::memory_order_relaxed);
        } else {
            a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
    }

    // Adds one to `cell` unless it is full; false when it was.
    template <class T>
    bool add_unless_full(T& cell) noexcept {
        constexpr T full = std::numeric_limits<T>::max();
        std::atomic_ref<T> a(cell);
        T v = a.load(std::memory_order_relaxed);
        if (!many_) {
            if (v == full) return false;
            a.store(static_cast<T>(v + 1), std::memory_order_relaxed);
            return true;
        }
        while (v != full)
            if (a.compare_exchange_weak(v, static_cast<T>(v + 1), std::memory_order_relaxed)) return true;
        return false;
    }

    // A round-trip count starts in a byte; once that is full the count goes
    // on in a 16-bit cell, and after that in a 64-bit one. A cell fills up
    // once and stays full, so a reader adds the levels up to the first that is
    // not full and gets a count that never shrinks.
    void count_rtt(std::size_t bucket, std::size_t index) noexcept {
        std::atomic_ref<bool> used(rtt_row_used_[bucket]);
        if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
        const std::size_t at = bucket * size_ + index;
        if (add_unless_full(rtt_bytes_[at])) return;
        if (add_unless_full(rtt_shorts_[at])) return;
        add(rtt_longs_[at]);
    }

    // Whether any round trip went into row `bucket`.
    bool rtt_row_used(std::size_t bucket) const {
        return std::atomic_ref<bool>(rtt_row_used_[bucket]).load(std::memory_order_relaxed);
    }
    // The round trips counted in cell `at` of the rows.
    std::uint64_t rtt_count(std::size_t at) const;

    Counts& counts(std::size_t index) noexcept {
        assert(index < size_);
        return counts_[index];
    }
    Flows& flows(std::size_t index) noexcept {
        assert(index < size_);
        return flows_[index];
    }
    Refusals& refusals(std::size_t index) noexcept {
        assert(index < size_);
        if (!refused_.load(std::memory_order_relaxed)) refused_.store(true, std::memory_order_relaxed);
        return refusals_[index];
    }
    static void store_icmp(Refusals& r, const PortIcmp& icmp) noexcept;
    static std::optional<PortIcmp> load_icmp(Refusals& r);

    std::uint16_t low_;
    std::uint16_t high_;
    std::size_t size_;
    std::uint64_t max_rtt_ns_;
    std::size_t rtt_buckets_;
    bool many_;
    ZeroPages counts_memory_;
    ZeroPages flows_memory_;
    ZeroPages refusals_memory_;
    // The round-trip rows: which rows were ever written, so that readers pass
    // over the others, then rtt_buckets_ rows of size_ counts, bucket-major,
    // for each width of count.
    ZeroPages rtt_memory_;
    Counts* counts_;
    Flows* flows_;
    Refusals* refusals_;
    bool* rtt_row_used_;
    std::uint64_t* rtt_longs_;
    std::uint16_t* rtt_shorts_;
    std::uint8_t* rtt_bytes_;
    // Whether any tracer was refused or any send failed: until then readers leave the refusals alone.
    std::atomic<bool> refused_{false};
};

Result<PortResults> merge_ports(std::span<const PortTable* const> tables);
FlowOutcomes sum_flows(std::span<const PortTable* const> tables);

}  // namespace brindel
