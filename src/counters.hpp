#pragma once
// Counter records: the shared atomic counters that each walker session or
// bouncer port counts into, and the plain report records that the aggregator
// builds from them by summing and subtracting. Printing is left to output.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindel {

// The moment a report was taken, in UTC with nanosecond resolution.
using ReportTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The present moment as a report time.
inline ReportTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Adds one event to a counter; only atomicity matters, so the add is relaxed.
inline void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// One walker report: optional timestamp and tag, the counts, then what the
// report line shows besides them.
struct WalkerReport {
    std::optional<ReportTime> timestamp;
    std::optional<std::string> tag;
    std::uint64_t pkts_sent = 0;
    std::uint64_t pkts_rcvd = 0;
    std::uint64_t pkts_lost = 0;
    std::uint64_t send_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t icmp_unreachable = 0;
    std::uint64_t local_drops = 0;
    // Not counts: filled in by the aggregator for the report line.
    std::uint64_t rtt_p50_us = 0;
    std::uint64_t rtt_p99_us = 0;
    std::uint64_t rtt_max_us = 0;
    std::uint64_t interval_ms = 0;  // the length of the interval the counts cover; 0 for totals
    bool final = false;             // the totals of the run
    std::uint64_t sessions = 0;     // sessions running

    friend bool operator==(const WalkerReport&, const WalkerReport&) = default;
};

// One bouncer report: optional timestamp and tag, the counts, then what the
// report line shows besides them.
struct BouncerReport {
    std::optional<ReportTime> timestamp;
    std::optional<std::string> tag;
    std::uint64_t pkts_rcvd = 0;
    std::uint64_t pkts_sent = 0;
    std::uint64_t invalid_key = 0;
    std::uint64_t decode_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t send_error = 0;
    std::uint64_t loop_dropped = 0;
    std::uint64_t local_drops = 0;
    // Not counts: filled in by the aggregator for the report line.
    std::uint64_t interval_ms = 0;  // the length of the interval the counts cover; 0 for totals
    bool final = false;             // the totals of the run

    friend bool operator==(const BouncerReport&, const BouncerReport&) = default;
};

// The counters of one walker session, shared by the session and the
// aggregator (create with std::make_shared); fields start at zero and only grow.
struct alignas(64) WalkerCounters {
    std::atomic<std::uint64_t> pkts_sent{0};
    std::atomic<std::uint64_t> pkts_rcvd{0};
    std::atomic<std::uint64_t> pkts_lost{0};
    std::atomic<std::uint64_t> send_error{0};
    std::atomic<std::uint64_t> recv_error{0};
    std::atomic<std::uint64_t> icmp_unreachable{0};
    // The kernel's count of datagrams the socket dropped for want of buffer
    // space; a cumulative value, stored rather than added to.
    std::atomic<std::uint64_t> local_drops{0};

    // Reads the fields one after the other into a report without timestamp or tag.
    WalkerReport load() const;
};

// The counters of one bouncer port, shared by the port task and the
// aggregator (create with std::make_shared); fields start at zero and only grow.
struct alignas(64) BouncerCounters {
    std::atomic<std::uint64_t> pkts_rcvd{0};
    std::atomic<std::uint64_t> pkts_sent{0};
    std::atomic<std::uint64_t> invalid_key{0};
    std::atomic<std::uint64_t> decode_error{0};
    std::atomic<std::uint64_t> recv_error{0};
    std::atomic<std::uint64_t> send_error{0};
    // Datagrams from the bouncer's own ports on this host, which are never answered.
    std::atomic<std::uint64_t> loop_dropped{0};
    // The kernel's count of datagrams the socket dropped for want of buffer
    // space; a cumulative value, stored rather than added to.
    std::atomic<std::uint64_t> local_drops{0};

    // Reads the fields one after the other into a report without timestamp or tag.
    BouncerReport load() const;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(alignof(WalkerCounters) == 64 && sizeof(WalkerCounters) == 64);
static_assert(alignof(BouncerCounters) == 64 && sizeof(BouncerCounters) == 64);

// Adds the counts of `r` to `total` field by field (modulo 2^64).
void add(WalkerReport& total, const WalkerReport& r);
void add(BouncerReport& total, const BouncerReport& r);

// Field-wise sum over the records (modulo 2^64); an empty list gives zeros.
WalkerReport sum(const std::vector<std::shared_ptr<WalkerCounters>>& records);
BouncerReport sum(const std::vector<std::shared_ptr<BouncerCounters>>& records);

// Field-wise a - b modulo 2^64, without timestamp or tag.
WalkerReport difference(const WalkerReport& a, const WalkerReport& b);
BouncerReport difference(const BouncerReport& a, const BouncerReport& b);

}  // namespace brindel
