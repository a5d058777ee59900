/*
 * Copies a histogram's live atomic buckets into plain snapshots, which can then be merged,
 * subtracted, compared and asked for quantiles. A bucket index depends on the value alone and not
 * on the ceiling, so snapshots of different lengths combine index by index, with the shorter one
 * read as if padded with zeros. When two are combined, the larger ceiling is kept. The rank rule
 * for quantiles stands apart from the class, so other histograms can share it.
 */
#include "stats/rtt_histogram.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace brindel {

namespace {

std::uint64_t ceiling_for(std::uint64_t max_ns) { return std::clamp(max_ns, rtt_floor_ns, rtt_ceiling_ns); }

}  // namespace

std::uint64_t quantile_rank(double q, std::uint64_t count) {
    // Written so that NaN takes the lowest rank.
    q = q > 0 ? std::min(q, 1.0) : 0.0;
    double x = q * static_cast<double>(count);
    // 0.07 is stored a little above itself, and 100 of it must still be rank 7.
    const double nearest = std::round(x);
    // The tolerance grows with x, as rounding error does. A true fraction is left alone: 0.5 of 5
    // gives 2.5, which the next step raises to rank 3.
    if (std::abs(x - nearest) <= 1e-9 * std::max(1.0, x)) x = nearest;
    const auto wanted = static_cast<std::uint64_t>(std::ceil(x));
    // A q of 0 gives 0 here and is raised to rank 1. The count must be at least 1, since clamp
    // needs its lower bound not above its upper one; callers handle an empty histogram first.
    return std::clamp<std::uint64_t>(wanted, 1, count);
}

// Each initializer uses the member before it, so the declaration order in the class must stay
// ceiling, size, buckets. The array form of make_unique starts every count at zero.
RttHistogram::RttHistogram(std::uint64_t max_ns)
    : max_ns_(ceiling_for(max_ns)),
      size_(FineLayout::bucket_of(max_ns_) + 1),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(size_)) {}

RttHistogram::Snapshot RttHistogram::snapshot() const {
    Snapshot s;
    add_to(s);
    return s;
}

// Each cell is read whole, but recording may go on between the loads, so the counts and the sum
// can stem from slightly different moments.
void RttHistogram::add_to(Snapshot& total) const {
    if (total.counts_.size() < size_) total.counts_.resize(size_, 0);
    for (std::size_t b = 0; b < size_; ++b) total.counts_[b] += buckets_[b].load(std::memory_order_relaxed);
    total.sum_ns_ += sum_ns_.load(std::memory_order_relaxed);
    total.ceiling_ns_ = std::max(total.ceiling_ns_, max_ns_);
}

std::optional<RttHistogram::Snapshot> RttHistogram::Snapshot::from_buckets(std::vector<std::uint64_t> counts,
                                                                           std::uint64_t sum_ns,
                                                                           std::uint64_t ceiling_ns) {
    const std::uint64_t ceiling = ceiling_for(ceiling_ns);
    // Fewer buckets than the ceiling allows are fine, as missing ones count as zero; more would
    // lie above the ceiling.
    if (counts.size() > FineLayout::bucket_of(ceiling) + 1) return std::nullopt;
    Snapshot s;
    s.counts_ = std::move(counts);
    s.sum_ns_ = sum_ns;
    s.ceiling_ns_ = ceiling;
    return s;
}

std::uint64_t RttHistogram::Snapshot::count() const {
    std::uint64_t n = 0;
    for (std::uint64_t c : counts_) n += c;
    return n;
}

// Walks up the buckets until the running count reaches the rank. With counts 3, 0, 5 the median
// has rank 4, and the running counts 3, 3, 8 pick the third bucket.
std::uint64_t RttHistogram::Snapshot::quantile(double q) const {
    const std::uint64_t n = count();
    if (n == 0) return 0;
    const std::uint64_t rank = quantile_rank(q, n);
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
        seen += counts_[b];
        if (seen >= rank) return FineLayout::value_of(b, ceiling_ns_);
    }
    return FineLayout::value_of(counts_.size() - 1, ceiling_ns_);
}

// Counts only buckets that lie wholly at or below `ns`; one that `ns` cuts through is left out, so
// the result can be too low but not too high.
std::uint64_t RttHistogram::Snapshot::count_at_most(std::uint64_t ns) const {
    std::uint64_t n = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
        // Values above the ceiling were recorded as the ceiling, so the top bucket ends there.
        const std::uint64_t top = std::min(FineLayout::lower_of(b) + FineLayout::width_of(b) - 1, ceiling_ns_);
        if (top > ns) break;
        n += counts_[b];
    }
    return n;
}

void RttHistogram::Snapshot::merge(const Snapshot& other) {
    if (counts_.size() < other.counts_.size()) counts_.resize(other.counts_.size(), 0);
    for (std::size_t b = 0; b < other.counts_.size(); ++b) counts_[b] += other.counts_[b];
    sum_ns_ += other.sum_ns_;
    ceiling_ns_ = std::max(ceiling_ns_, other.ceiling_ns_);
}

// The subtraction is unsigned, so `b` must be contained in `a`, as an earlier snapshot of the same
// histogram is; otherwise counts wrap around.
RttHistogram::Snapshot difference(const RttHistogram::Snapshot& a, const RttHistogram::Snapshot& b) {
    RttHistogram::Snapshot d;
    d.counts_.resize(std::max(a.counts_.size(), b.counts_.size()), 0);
    for (std::size_t i = 0; i < d.counts_.size(); ++i) {
        const std::uint64_t ca = i < a.counts_.size() ? a.counts_[i] : 0;
        const std::uint64_t cb = i < b.counts_.size() ? b.counts_[i] : 0;
        d.counts_[i] = ca - cb;
    }
    d.sum_ns_ = a.sum_ns_ - b.sum_ns_;
    d.ceiling_ns_ = std::max(a.ceiling_ns_, b.ceiling_ns_);
    return d;
}

// Trailing empty buckets make no difference: counts 4, 0 equal a lone 4 if sums and ceilings
// agree.
bool operator==(const RttHistogram::Snapshot& a, const RttHistogram::Snapshot& b) {
    if (a.sum_ns_ != b.sum_ns_ || a.ceiling_ns_ != b.ceiling_ns_) return false;
    const std::size_t n = std::max(a.counts_.size(), b.counts_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t ca = i < a.counts_.size() ? a.counts_[i] : 0;
        const std::uint64_t cb = i < b.counts_.size() ? b.counts_[i] : 0;
        if (ca != cb) return false;
    }
    return true;
}

}  // namespace brindel
