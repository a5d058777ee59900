#include "stats/port_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace brindel {

namespace {

// The bytes of the row flags, in whole cache lines.
std::size_t flag_bytes(std::size_t buckets) { return (buckets + 63) / 64 * 64; }

// A relaxed load of a cell that a writer may change meanwhile.
template <class T>
T load(T& cell) {
    return std::atomic_ref<T>(cell).load(std::memory_order_relaxed);
}

std::string range_text(const PortTable& t) { return std::to_string(t.low()) + "-" + std::to_string(t.high()); }

void add(TracerOutcomes& total, const TracerOutcomes& o) {
    total.rcvd += o.rcvd;
    total.lost += o.lost;
    total.unreachable += o.unreachable;
    total.send_error += o.send_error;
}

void add(PortResult& total, const PortResult& r) {
    total.sent += r.sent;
    add(total.all, r.all);
    add(total.after_first, r.after_first);
    total.flows.attempted += r.flows.attempted;
    total.flows.answered += r.flows.answered;
    total.flows.unanswered_repeatedly += r.flows.unanswered_repeatedly;
    total.flows.silent_tracers += r.flows.silent_tracers;
    total.late += r.late;
    for (std::size_t k = 0; k < unreachable_kind_count; ++k) total.unreachable_by_kind[k] += r.unreachable_by_kind[k];
}

// p50, p99 and max of coarse bucket counts: count_of(k) values in bucket rows[k].
template <class CountOf>
PortRtt summarize(std::span<const std::size_t> rows, CountOf count_of, std::uint64_t ceiling) {
    PortRtt rtt;
    for (std::size_t k = 0; k < rows.size(); ++k) rtt.count += count_of(k);
    if (rtt.count == 0) return rtt;
    const std::uint64_t rank50 = quantile_rank(0.5, rtt.count);
    const std::uint64_t rank99 = quantile_rank(0.99, rtt.count);
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::uint64_t n = count_of(k);
        if (n == 0) continue;
        const std::uint64_t value = CoarseLayout::value_of(rows[k], ceiling);
        if (seen < rank50 && seen + n >= rank50) rtt.p50_ns = value;
        if (seen < rank99 && seen + n >= rank99) rtt.p99_ns = value;
        rtt.max_ns = value;
        seen += n;
    }
    return rtt;
}

}  // namespace

// Every part of a table lives in memory that the system fills with zero pages
// only when first written. The counts of the ports are all written as soon as
// the sessions walk the range; the refusals only where a firewall refuses, so
// a run without refusals pays nothing for them. The round-trip counts are laid
// out bucket by bucket rather than port by port: under load the round trips
// spread over a hundred buckets, but each port sees few of them per bucket, so
// the rows of one-byte counts take about a byte per port and bucket hit, the
// wider rows only where a count outgrows a byte, and the rows of buckets that
// no port ever hits take nothing; a table sized for an hour's deadline costs
// about what one for a second does.
PortTable::PortTable(std::uint16_t low, std::uint16_t high, std::uint64_t max_rtt_ns, PortTableWriters writers)
    : low_(low),
      high_(high),
      size_(low <= high ? std::size_t{high} - low + 1 : 0),
      max_rtt_ns_(std::clamp(max_rtt_ns, rtt_floor_ns, rtt_ceiling_ns)),
      rtt_buckets_(CoarseLayout::bucket_of(max_rtt_ns_) + 1),
      many_(writers == PortTableWriters::Many),
      counts_memory_(size_ * sizeof(Counts)),
      flows_memory_(size_ * sizeof(Flows)),
      refusals_memory_(size_ * sizeof(Refusals)),
      rtt_memory_(flag_bytes(rtt_buckets_) +
                  rtt_buckets_ * size_ * (sizeof(std::uint64_t) + sizeof(std::uint16_t) + sizeof(std::uint8_t))),
      counts_(counts_memory_.as<Counts>()),
      flows_(flows_memory_.as<Flows>()),
      refusals_(refusals_memory_.as<Refusals>()),
      rtt_row_used_(rtt_memory_.as<bool>()),
      rtt_longs_(reinterpret_cast<std::uint64_t*>(rtt_row_used_ + flag_bytes(rtt_buckets_))),
      rtt_shorts_(reinterpret_cast<std::uint16_t*>(rtt_longs_ + rtt_buckets_ * size_)),
      rtt_bytes_(reinterpret_cast<std::uint8_t*>(rtt_shorts_ + rtt_buckets_ * size_)) {
    static_assert(std::atomic_ref<bool>::is_always_lock_free && std::atomic_ref<std::uint8_t>::is_always_lock_free &&
                  std::atomic_ref<std::uint16_t>::is_always_lock_free &&
                  std::atomic_ref<std::uint64_t>::is_always_lock_free);
    static_assert(sizeof(Counts) == 64);
}

std::uint64_t PortTable::rtt_count(std::size_t at) const {
    constexpr std::uint64_t full_byte = std::numeric_limits<std::uint8_t>::max();
    constexpr std::uint64_t full_short = std::numeric_limits<std::uint16_t>::max();
    const std::uint8_t b = load(rtt_bytes_[at]);
    if (b < full_byte) return b;
    const std::uint16_t s = load(rtt_shorts_[at]);
    if (s < full_short) return full_byte + s;
    return full_byte + full_short + load(rtt_longs_[at]);
}

// The report is replaced like a sequence lock: the version is odd while the
// words change. Release stores and acquire loads on the words keep the order
// without fences, so that a reader which sees a new word also sees the version
// that announced it. Writers take the odd version by compare-and-swap; one
// that finds another writer at work leaves the report to it, since neither
// report came after the other.
void PortTable::store_icmp(Refusals& r, const PortIcmp& icmp) noexcept {
    std::uint64_t words[3] = {std::uint64_t{icmp.type} | std::uint64_t{icmp.code} << 8 |
                                  std::uint64_t{icmp.ipv6} << 16,
                              0, 0};
    std::memcpy(&words[1], icmp.offender.data(), 16);
    std::atomic_ref<std::uint64_t> version(r.icmp_version);
    std::uint64_t before = version.load(std::memory_order_relaxed);
    if (before % 2 == 1 ||
        !version.compare_exchange_strong(before, before + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    for (std::size_t i = 0; i < 3; ++i)
        std::atomic_ref<std::uint64_t>(r.icmp_words[i]).store(words[i], std::memory_order_release);
    version.store(before + 2, std::memory_order_release);
}

std::optional<PortIcmp> PortTable::load_icmp(Refusals& r) {
    std::atomic_ref<std::uint64_t> version(r.icmp_version);
    constexpr int attempts = 64;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::uint64_t before = version.load(std::memory_order_acquire);
        if (before == 0) return std::nullopt;
        if (before % 2 == 1) continue;
        std::uint64_t words[3];
        for (std::size_t i = 0; i < 3; ++i)
            words[i] = std::atomic_ref<std::uint64_t>(r.icmp_words[i]).load(std::memory_order_acquire);
        if (version.load(std::memory_order_relaxed) != before) continue;
        PortIcmp icmp;
        icmp.type = static_cast<std::uint8_t>(words[0]);
        icmp.code = static_cast<std::uint8_t>(words[0] >> 8);
        icmp.ipv6 = ((words[0] >> 16) & 1) != 0;
        std::memcpy(icmp.offender.data(), &words[1], 16);
        return icmp;
    }
    return std::nullopt;
}

std::optional<PortIcmp> PortTable::last_icmp(std::size_t index) const {
    assert(index < size_);
    if (!refused_.load(std::memory_order_relaxed)) return std::nullopt;
    return load_icmp(refusals_[index]);
}

// The histograms are summed a block of ports at a time, so that each row of a
// table is read in runs of consecutive counts and the sums stay small. Rows
// that no table ever wrote are left out altogether.
Result<PortResults> merge_ports(std::span<const PortTable* const> tables) {
    PortResults out;
    if (tables.empty()) return out;
    const PortTable& first = *tables.front();
    std::uint64_t ceiling = 0;
    std::size_t buckets = 0;
    for (const PortTable* t : tables) {
        if (t->low() != first.low() || t->high() != first.high())
            return Result<PortResults>::failure("Port tables cover different ranges: " + range_text(first) +
                                                " and " + range_text(*t));
        ceiling = std::max(ceiling, t->max_rtt_ns_);
        buckets = std::max(buckets, t->rtt_buckets_);
    }

    const std::size_t n = first.size();
    out.ports.resize(n);
    // A table whose first refusal comes after this look counts its refusals from the next merge on.
    std::vector<bool> refused;
    for (const PortTable* t : tables) refused.push_back(t->refused_.load(std::memory_order_relaxed));
    for (std::size_t i = 0; i < n; ++i) {
        PortResult& r = out.ports[i];
        r.port = static_cast<std::uint16_t>(first.low() + i);
        for (std::size_t l = 0; l < tables.size(); ++l) {
            const PortTable& t = *tables[l];
            PortTable::Counts& c = t.counts_[i];
            r.sent += load(c.sent);
            r.all.rcvd += load(c.rcvd);
            r.all.lost += load(c.lost);
            r.all.send_error += load(c.send_error);
            r.after_first.rcvd += load(c.rcvd_after_first);
            r.after_first.lost += load(c.lost_after_first);
            r.after_first.unreachable += load(c.unreachable_after_first);
            r.after_first.send_error += load(c.send_error_after_first);
            PortTable::Flows& w = t.flows_[i];
            r.flows.attempted += load(w.attempted);
            r.flows.answered += load(w.answered);
            r.flows.unanswered_repeatedly += load(w.unanswered_repeatedly);
            r.flows.silent_tracers += load(w.silent_tracers);
            r.late += load(w.late);
            if (!refused[l]) continue;
            PortTable::Refusals& f = t.refusals_[i];
            for (std::size_t k = 0; k < unreachable_kind_count; ++k) {
                const std::uint64_t u = load(f.by_kind[k]);
                r.unreachable_by_kind[k] += u;
                r.all.unreachable += u;
            }
            if (!r.icmp) r.icmp = PortTable::load_icmp(f);
            if (r.send_errno == 0) r.send_errno = static_cast<int>(load(f.send_errno));
        }
        add(out.totals, r);
    }
    if (n == 0) return out;

    std::vector<std::size_t> rows;
    for (std::size_t b = 0; b < buckets; ++b)
        for (const PortTable* t : tables)
            if (b < t->rtt_buckets_ && t->rtt_row_used(b)) {
                rows.push_back(b);
                break;
            }

    constexpr std::size_t block = 256;
    std::vector<std::uint64_t> sums(rows.size() * block);
    std::vector<std::uint64_t> all_ports(rows.size(), 0);
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t width = std::min(block, n - start);
        std::fill(sums.begin(), sums.end(), 0);
        for (const PortTable* t : tables)
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const std::size_t b = rows[k];
                // A row first written after the list was made counts from the next merge on.
                if (b >= t->rtt_buckets_ || !t->rtt_row_used(b)) continue;
                const std::size_t row = b * n + start;
                std::uint64_t* into = &sums[k * block];
                for (std::size_t j = 0; j < width; ++j) into[j] += t->rtt_count(row + j);
            }
        for (std::size_t j = 0; j < width; ++j) {
            auto count_of = [&](std::size_t k) { return sums[k * block + j]; };
            out.ports[start + j].rtt = summarize(rows, count_of, ceiling);
            for (std::size_t k = 0; k < rows.size(); ++k) all_ports[k] += count_of(k);
        }
    }
    out.totals.rtt = summarize(rows, [&](std::size_t k) { return all_ports[k]; }, ceiling);
    return out;
}

FlowOutcomes sum_flows(std::span<const PortTable* const> tables) {
    FlowOutcomes total;
    for (const PortTable* t : tables) {
        for (std::size_t i = 0; i < t->size(); ++i) {
            PortTable::Flows& w = t->flows_[i];
            total.attempted += load(w.attempted);
            total.answered += load(w.answered);
            total.unanswered_repeatedly += load(w.unanswered_repeatedly);
            total.silent_tracers += load(w.silent_tracers);
        }
    }
    return total;
}

}  // namespace brindel
