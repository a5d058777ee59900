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

// Adds one event to a counter; only atomicity matters, so the add is relaxed.
inline void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// One walker report: optional timestamp and tag, then the six counts.
struct WalkerReport {
    std::optional<ReportTime> timestamp;
    std::optional<std::string> tag;
    std::uint64_t pkts_sent = 0;
    std::uint64_t pkts_rcvd = 0;
    std::uint64_t pkts_lost = 0;
    std::uint64_t send_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t icmp_unreachable = 0;

    friend bool operator==(const WalkerReport&, const WalkerReport&) = default;
};

// One bouncer report: optional timestamp and tag, then the six counts.
struct BouncerReport {
    std::optional<ReportTime> timestamp;
    std::optional<std::string> tag;
    std::uint64_t pkts_rcvd = 0;
    std::uint64_t pkts_sent = 0;
    std::uint64_t invalid_key = 0;
    std::uint64_t decode_error = 0;
    std::uint64_t recv_error = 0;
    std::uint64_t send_error = 0;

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

    // Reads the six fields one after the other into a report without timestamp or tag.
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

    // Reads the six fields one after the other into a report without timestamp or tag.
    BouncerReport load() const;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(alignof(WalkerCounters) == 64 && sizeof(WalkerCounters) == 64);
static_assert(alignof(BouncerCounters) == 64 && sizeof(BouncerCounters) == 64);

// Field-wise sum over the records (modulo 2^64); an empty list gives zeros.
WalkerReport sum(const std::vector<std::shared_ptr<WalkerCounters>>& records);
BouncerReport sum(const std::vector<std::shared_ptr<BouncerCounters>>& records);

// Field-wise a - b modulo 2^64, without timestamp or tag.
WalkerReport difference(const WalkerReport& a, const WalkerReport& b);
BouncerReport difference(const BouncerReport& a, const BouncerReport& b);

}  // namespace brindel
