#pragma once
// Round-trip times of one event loop: a log-linear histogram in nanoseconds that
// the loop's thread records into while other threads take snapshots of it, and
// the plain snapshots that are summed over loops and subtracted over intervals.
// Choosing the deadline, and printing or exporting the figures, is left to others.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brindel {

// The shortest round trip the histograms tell apart; shorter ones count as this.
inline constexpr std::uint64_t rtt_floor_ns = 1'000;
// The longest reply deadline a histogram can be made for: one hour.
inline constexpr std::uint64_t rtt_ceiling_ns = 3'600'000'000'000;

// Bucket layout of 2^SubBits equal sub-buckets per power of two, numbered so
// that bucket 0 holds rtt_floor_ns. A bucket is reported by its midpoint, which
// is within 1 / 2^(SubBits + 1) of every value in it.
template <unsigned SubBits>
struct LogLinear {
    static constexpr unsigned sub_bits = SubBits;
    static constexpr std::uint64_t sub_count = std::uint64_t{1} << SubBits;

    // The bucket of `ns`, which must lie in rtt_floor_ns..rtt_ceiling_ns.
    static constexpr std::size_t bucket_of(std::uint64_t ns) { return raw(ns) - raw(rtt_floor_ns); }

    // The smallest value of bucket `b`.
    static constexpr std::uint64_t lower_of(std::size_t b) {
        const std::size_t r = b + raw(rtt_floor_ns);
        return (sub_count + (r & (sub_count - 1))) << (r >> SubBits);
    }

    // The number of values in bucket `b`.
    static constexpr std::uint64_t width_of(std::size_t b) {
        return std::uint64_t{1} << ((b + raw(rtt_floor_ns)) >> SubBits);
    }

    // The value that stands for bucket `b`, never above `ceiling`.
    static constexpr std::uint64_t value_of(std::size_t b, std::uint64_t ceiling) {
        const std::uint64_t mid = lower_of(b) + width_of(b) / 2;
        return mid < ceiling ? mid : ceiling;
    }

private:
    // With p the position of the highest set bit, the bits below it cut the
    // octave into sub-buckets and p - SubBits numbers the octave.
    static constexpr std::size_t raw(std::uint64_t ns) {
        const unsigned shift = static_cast<unsigned>(std::bit_width(ns)) - 1 - SubBits;
        return (std::size_t{shift} << SubBits) + static_cast<std::size_t>(ns >> shift) - sub_count;
    }
};

// The loop-wide layout: 64 sub-buckets per power of two, at most 0.79 % off.
using FineLayout = LogLinear<6>;

// The rank, 1..count, of the value below which a share q (0..1) of `count`
// values lie: ceil(q * count). Needs count > 0.
std::uint64_t quantile_rank(double q, std::uint64_t count);

// Brings `ns` into floor..ceiling.
constexpr std::uint64_t clamp_rtt(std::uint64_t ns, std::uint64_t ceiling) {
    return ns < rtt_floor_ns ? rtt_floor_ns : (ns > ceiling ? ceiling : ns);
}

// Round trips recorded by one thread and read by any. Each recorded value is
// first brought into 1 µs..max_ns, so a quantile is within 1 % of the true one
// as long as it falls inside that range.
class RttHistogram {
public:
    // Plain counts taken from one or more histograms. The buckets of a live
    // histogram are read one after the other while it is being written, so a
    // snapshot does not describe one instant, but every bucket only grows.
    class Snapshot {
    public:
        // An empty snapshot: no values, the floor as its ceiling.
        Snapshot() = default;

        // The number of values.
        std::uint64_t count() const;
        // The sum of the values after clamping, in nanoseconds.
        std::uint64_t sum_ns() const { return sum_ns_; }
        // The value below which a share q (0..1) of the values lie: the
        // midpoint of the bucket holding the value of rank ceil(q * count);
        // 0 when empty.
        std::uint64_t quantile(double q) const;
        // The midpoint of the highest non-empty bucket (quantile 1), so within
        // 1 % of the largest value and defined for intervals too; 0 when empty.
        std::uint64_t max() const { return quantile(1.0); }
        // The number of values whose bucket lies wholly at or below `ns`:
        // values up to one bucket (1.6 %) below `ns` may be left out.
        std::uint64_t count_at_most(std::uint64_t ns) const;
        // The largest value a bucket of this snapshot is reported as.
        std::uint64_t ceiling_ns() const { return ceiling_ns_; }
        // The count of each bucket of FineLayout; trailing empty ones may be missing.
        const std::vector<std::uint64_t>& buckets() const { return counts_; }

        // A snapshot with these bucket counts, sum and ceiling, as a stored
        // summary gives them back; the ceiling is taken into
        // rtt_floor_ns..rtt_ceiling_ns and buckets past it are refused (nullopt).
        static std::optional<Snapshot> from_buckets(std::vector<std::uint64_t> counts, std::uint64_t sum_ns,
                                                    std::uint64_t ceiling_ns);

        // Adds the counts of `other`, modulo 2^64.
        void merge(const Snapshot& other);

        // Bucket-wise a - b modulo 2^64: what was recorded between two
        // snapshots of the same histograms.
        friend Snapshot difference(const Snapshot& a, const Snapshot& b);

        // Equal counts, sum and ceiling; missing buckets count as empty ones.
        friend bool operator==(const Snapshot& a, const Snapshot& b);

    private:
        friend class RttHistogram;
        std::vector<std::uint64_t> counts_;  // one per bucket of FineLayout, trailing ones may be missing
        std::uint64_t sum_ns_ = 0;
        std::uint64_t ceiling_ns_ = rtt_floor_ns;
    };

    // A histogram for round trips up to `max_ns`, taken into
    // rtt_floor_ns..rtt_ceiling_ns; longer round trips count as `max_ns`.
    explicit RttHistogram(std::uint64_t max_ns);
    RttHistogram(const RttHistogram&) = delete;
    RttHistogram& operator=(const RttHistogram&) = delete;

    // Records one round trip. Only one thread may record into a histogram;
    // it adds by a plain load and store, which readers see whole.
    void record(std::uint64_t ns) noexcept {
        ns = clamp_rtt(ns, max_ns_);
        bump(buckets_[FineLayout::bucket_of(ns)], 1);
        bump(sum_ns_, ns);
    }

    // The ceiling of the recorded values.
    std::uint64_t max_ns() const { return max_ns_; }
    // The counts so far.
    Snapshot snapshot() const;
    // Adds the counts so far to `total`, so that many loops sum into one snapshot.
    void add_to(Snapshot& total) const;

private:
    static void bump(std::atomic<std::uint64_t>& a, std::uint64_t n) {
        a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    std::uint64_t max_ns_;
    std::size_t size_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
    std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace brindel
