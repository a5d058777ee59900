#pragma once
// The bouncer-wide counts that a walker may ask for (ask_totals): the
// datagrams every socket of the bouncer took and the datagrams they dropped
// for want of room, summed over every port and every socket of a port's
// group, so that a walker can tell how much of its loss the bouncer's host
// made. Which requests get them and how they travel is bouncer_answer's and
// the wire's business.
//
// The records are registered before the sockets that count into them start
// and are never taken away while the bouncer serves; a read sums them with
// relaxed loads (no lock). Since a sum costs a load per socket, the last sum
// is kept for a short while and handed to every question in that time, so
// that a flood of questions costs the loops little.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "stats/counters.hpp"
#include "wire/extension.hpp"

namespace brindel {

class BouncerTotals {
public:
    // How long one sum answers every question.
    static constexpr std::chrono::milliseconds fresh_for{10};

    BouncerTotals() = default;
    BouncerTotals(const BouncerTotals&) = delete;
    BouncerTotals& operator=(const BouncerTotals&) = delete;

    // Makes room for `sockets` records (once, before any is added).
    void reserve(std::size_t sockets);
    // Registers one socket's record, which must outlive this (the thread that
    // starts the ports; the records beyond the room reserved are left out).
    void add(const BouncerCounters* counters) noexcept;

    // The counts summed over every record registered, each taken modulo 2^32
    // as the wire carries it; a sum of the last `fresh_for` when there is one (any loop).
    TotalCounts read() const noexcept;

    // The sum itself, without the kept one.
    TotalCounts sum() const noexcept;

private:
    std::unique_ptr<const BouncerCounters*[]> records_;
    std::size_t room_ = 0;
    std::atomic<std::size_t> published_{0};
    // The last sum: received in the high word, drops in the low one, and when.
    mutable std::atomic<std::uint64_t> kept_{0};
    mutable std::atomic<std::int64_t> kept_at_{0};
};

}  // namespace brindel
