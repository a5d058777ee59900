/*
 * Checks a histogram of round trip times in nanoseconds against values whose answer is known
 * beforehand. The tests first hold the bucket layouts to their error bounds, then record values
 * and read them back through snapshots as counts, quantiles, maximum and sum. Snapshots are also
 * compared whole with ==, so clamping, merging and subtracting are each tested by building the
 * same result along a second, plainer path. The last test has one thread record while another
 * takes snapshots, and needs the writer joined before the exact totals are checked.
 */
#include "stats/rtt_histogram.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using Snapshot = RttHistogram::Snapshot;

constexpr std::uint64_t us = 1'000;
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000'000'000;

// How far `got` is from `want`, as a share of `want`.
double relative_error(std::uint64_t got, std::uint64_t want) {
    // Both sides become doubles before the subtraction, because unsigned values would wrap to a
    // huge number whenever `got` is the smaller. `want` must not be zero.
    return std::abs(static_cast<double>(got) - static_cast<double>(want)) / static_cast<double>(want);
}

Snapshot snapshot_of(const std::vector<std::uint64_t>& values, std::uint64_t max_ns) {
    RttHistogram h(max_ns);
    for (std::uint64_t v : values) h.record(v);
    return h.snapshot();
}

// Round trips from the floor to the hour, each about 0.7 % above the one
// before, with the values on both sides of every power of two.
std::vector<std::uint64_t> sweep() {
    std::vector<std::uint64_t> values;
    for (double v = rtt_floor_ns; v <= static_cast<double>(rtt_ceiling_ns); v *= 1.007)
        values.push_back(static_cast<std::uint64_t>(v));
    // Bits 10 to 41 are the powers that fit with both neighbours: 1023 is still above the 1000 ns
    // floor, and 2^41 + 1 is about 2199 s, under the hour, while 2^42 would be past it.
    for (unsigned bit = 10; bit < 42; ++bit)
        for (std::uint64_t v : {(std::uint64_t{1} << bit) - 1, std::uint64_t{1} << bit, (std::uint64_t{1} << bit) + 1})
            values.push_back(v);
    values.push_back(rtt_ceiling_ns);
    return values;
}

// The ASSERT macros return from this function only, so the first bad value ends the sweep and its
// trace names it. The upper edge is compared strictly since a bucket is half open: in the fine
// layout 1008 belongs to the bucket after [1000, 1008).
template <class Layout>
void expect_every_value_within(double bound) {
    for (std::uint64_t v : sweep()) {
        SCOPED_TRACE(std::to_string(v));
        const std::size_t b = Layout::bucket_of(v);
        ASSERT_LE(Layout::lower_of(b), v);
        ASSERT_LT(v, Layout::lower_of(b) + Layout::width_of(b));
        ASSERT_LE(relative_error(Layout::value_of(b, rtt_ceiling_ns), v), bound);
    }
}

TEST(rtt_histogram, fine_buckets_report_every_value_within_one_percent) {
    expect_every_value_within<FineLayout>(0.01);
    // Bucket 0 starts at the floor itself.
    EXPECT_EQ(FineLayout::lower_of(0), rtt_floor_ns);
}

TEST(rtt_histogram, coarse_buckets_report_every_value_within_one_sixteenth) {
    expect_every_value_within<LogLinear<3>>(0.0625);
}

TEST(rtt_histogram, quantiles_of_one_value_are_within_one_percent_of_it) {
    const std::uint64_t values[] = {1 * us, 80 * us, 310 * us, 999 * ms, rtt_ceiling_ns};
    for (std::uint64_t v : values) {
        SCOPED_TRACE(std::to_string(v));
        const Snapshot snap = snapshot_of(std::vector<std::uint64_t>(1000, v), rtt_ceiling_ns);
        EXPECT_EQ(snap.count(), 1000u);
        for (double q : {0.0, 0.5, 0.9, 0.99, 0.999, 1.0}) {
            SCOPED_TRACE(std::to_string(q));
            EXPECT_LE(relative_error(snap.quantile(q), v), 0.01);
        }
        EXPECT_LE(relative_error(snap.max(), v), 0.01);
        EXPECT_LE(snap.max(), rtt_ceiling_ns);
    }
}

TEST(rtt_histogram, quantiles_of_a_spread_are_within_one_percent_of_the_exact_ones) {
    std::vector<std::uint64_t> values = sweep();
    // Weight the network's usual band, so that the middle quantiles fall there.
    for (std::uint64_t v = 20 * us; v < 400 * us; v += 7 * us) values.insert(values.end(), 50, v);
    const Snapshot snap = snapshot_of(values, rtt_ceiling_ns);
    // Sorting serves the exact answer alone, since sweep() appends its powers of two after the
    // geometric steps and the weights come last. quantile_rank counts from 1, hence the index one
    // lower.
    std::sort(values.begin(), values.end());
    ASSERT_EQ(snap.count(), values.size());
    for (double q : {0.001, 0.1, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        SCOPED_TRACE(std::to_string(q));
        const std::uint64_t exact = values[quantile_rank(q, values.size()) - 1];
        EXPECT_LE(relative_error(snap.quantile(q), exact), 0.01) << snap.quantile(q) << " for " << exact;
    }
}

TEST(rtt_histogram, quantiles_take_the_value_of_rank_ceil_q_times_count) {
    // 1, 2, ..., 100 µs. The value of rank k is k µs, reported as its bucket's midpoint.
    std::vector<std::uint64_t> values;
    for (std::uint64_t k = 1; k <= 100; ++k) values.push_back(k * us);
    const Snapshot snap = snapshot_of(values, s);
    struct Case {
        double q;
        std::uint64_t want;
    };
    // 0.07 times 100 is slightly more than 7 in doubles, so a bare ceil would give rank 8; the
    // second case rules that out. The wanted figures are the lower edge plus half the width: 50000
    // lies in a bucket 512 wide that starts at 49664, and 49664 + 256 = 49920.
    const Case cases[] = {
        {0.0, 1'004},     // rank 1: 1000 in [1000, 1008)
        {0.07, 7'008},    // rank 7, not 8: 7000 in [6976, 7040)
        {0.5, 49'920},    // rank 50: 50000 in [49664, 50176)
        {0.99, 98'816},   // rank 99: 99000 in [98304, 99328)
        {1.0, 99'840},    // rank 100: 100000 in [99328, 100352)
        {2.0, 99'840},    // taken as 1
        {-1.0, 1'004},    // taken as 0
        {std::nan(""), 1'004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.q));
        EXPECT_EQ(snap.quantile(c.q), c.want);
    }
}

TEST(rtt_histogram, values_outside_the_range_are_clamped) {
    struct Case {
        const char* name;
        std::uint64_t max_ns;
        std::vector<std::uint64_t> recorded;
        std::vector<std::uint64_t> same_as;
    };
    // The last case squeezes the range to one point: a deadline of 10 ns is raised to the 1000 ns
    // floor, so 5 is lifted to it and 500 µs is cut down to it.
    const Case cases[] = {
        {"below the floor", s, {0, 1, 999}, {1 * us, 1 * us, 1 * us}},
        {"above the deadline", s, {s + 1, 5 * s, std::numeric_limits<std::uint64_t>::max()}, {s, s, s}},
        {"above the hour", std::numeric_limits<std::uint64_t>::max(), {rtt_ceiling_ns + 1}, {rtt_ceiling_ns}},
        {"deadline below the floor", 10, {5, 500 * us}, {1 * us, 1 * us}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snapshot_of(c.recorded, c.max_ns), snapshot_of(c.same_as, c.max_ns));
    }
    // The bucket of 1 s reaches to 1.0067 s, but nothing above the deadline is reported.
    EXPECT_EQ(snapshot_of({5 * s}, s).max(), s);
    EXPECT_EQ(RttHistogram(10).max_ns(), rtt_floor_ns);
    EXPECT_EQ(RttHistogram(std::numeric_limits<std::uint64_t>::max()).max_ns(), rtt_ceiling_ns);
}

TEST(rtt_histogram, count_at_most_takes_whole_buckets_only) {
    // 2000 lies in [2000, 2016), 4000 in [4000, 4032).
    const Snapshot snap = snapshot_of({1 * us, 2 * us, 2 * us, 4 * us}, 10 * us);
    struct Case {
        std::uint64_t ns;
        std::uint64_t want;
    };
    // A bucket counts once its last value is covered. [2000, 2016) ends with 2015, so 2014 still
    // leaves both 2 µs values out and 2015 brings them in, taking the count from 1 to 3.
    const Case cases[] = {{999, 0}, {1'007, 1}, {2'014, 1}, {2'015, 3}, {4'031, 4}, {10 * us, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ns));
        EXPECT_EQ(snap.count_at_most(c.ns), c.want);
    }
}

TEST(rtt_histogram, an_empty_snapshot_reports_zeros) {
    const Snapshot empty;
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.quantile(0.5), 0u);
    EXPECT_EQ(empty.max(), 0u);
    EXPECT_EQ(empty.sum_ns(), 0u);
    EXPECT_EQ(RttHistogram(s).snapshot().count(), 0u);
}

TEST(rtt_histogram, merged_snapshots_equal_one_histogram_of_all_values) {
    const std::vector<std::uint64_t> a = {80 * us, 80 * us, 80 * us, 1 * ms};
    const std::vector<std::uint64_t> b = {310 * us, 310 * us, 999 * ms};
    std::vector<std::uint64_t> both = a;
    both.insert(both.end(), b.begin(), b.end());

    Snapshot merged = snapshot_of(a, s);
    merged.merge(snapshot_of(b, s));
    EXPECT_EQ(merged, snapshot_of(both, s));
    EXPECT_EQ(merged.count(), 7u);
    EXPECT_EQ(merged.sum_ns(), 3 * 80 * us + 1 * ms + 2 * 310 * us + 999 * ms);

    RttHistogram ha(s), hb(s);
    for (std::uint64_t v : a) ha.record(v);
    for (std::uint64_t v : b) hb.record(v);
    Snapshot summed;
    ha.add_to(summed);
    hb.add_to(summed);
    EXPECT_EQ(summed, merged);
}

TEST(rtt_histogram, merging_histograms_of_different_deadlines_keeps_the_longer) {
    Snapshot merged = snapshot_of({80 * us}, s);
    // Had the merge kept the 1 s ceiling, the maximum could not be reported near 5 s.
    merged.merge(snapshot_of({5 * s}, 10 * s));
    EXPECT_EQ(merged.count(), 2u);
    EXPECT_EQ(merged.ceiling_ns(), 10 * s);
    EXPECT_LE(relative_error(merged.max(), 5 * s), 0.01);
    EXPECT_LE(relative_error(merged.quantile(0.5), 80 * us), 0.01);
}

TEST(rtt_histogram, difference_is_what_was_recorded_between_two_snapshots) {
    RttHistogram h(s);
    for (std::uint64_t v : {80 * us, 310 * us}) h.record(v);
    // 310 µs is recorded on both sides of this snapshot, so its bucket goes from 1 to 2 and the
    // difference must hold it once.
    const Snapshot before = h.snapshot();
    const std::vector<std::uint64_t> later = {310 * us, 999 * ms, 2 * ms};
    for (std::uint64_t v : later) h.record(v);
    const Snapshot after = h.snapshot();

    EXPECT_EQ(difference(after, before), snapshot_of(later, s));
    EXPECT_EQ(difference(after, after).count(), 0u);
    EXPECT_EQ(difference(after, after).quantile(0.5), 0u);
    // Against an empty snapshot the difference is the snapshot itself.
    EXPECT_EQ(difference(after, Snapshot{}), after);
}

// The counts of the five values that the writer below cycles through, each in a bucket of its own.
std::vector<std::uint64_t> per_value(const Snapshot& snap) {
    // Each threshold lies between two neighbours of the cycle, clear of their buckets, so a bucket
    // cut by a threshold is an empty one. The counts are cumulative: subtracting the count below
    // leaves one value's own, and what lies above 900 ms is the 5 s value held at 1 s.
    const std::uint64_t between[] = {2 * us, 100 * us, 1 * ms, 900 * ms};
    std::vector<std::uint64_t> counts;
    std::uint64_t below = 0;
    for (std::uint64_t t : between) {
        counts.push_back(snap.count_at_most(t) - below);
        below = snap.count_at_most(t);
    }
    counts.push_back(snap.count() - below);
    return counts;
}

TEST(rtt_histogram, a_reader_sees_counts_only_grow_while_the_writer_records) {
    constexpr std::uint64_t n = 2'000'000;
    // 5 s counts as the 1 s deadline.
    const std::uint64_t cycle[] = {1 * us, 80 * us, 310 * us, 500 * ms, 5 * s};
    RttHistogram h(s);
    std::atomic<bool> done{false};
    std::latch start(2);
    std::thread writer([&] {
        start.arrive_and_wait();
        for (std::uint64_t i = 0; i < n; ++i) h.record(cycle[i % 5]);
        done.store(true);
    });
    start.arrive_and_wait();
    std::vector<std::uint64_t> previous(5, 0);
    std::uint64_t reads = 0;
    bool grew = true;
    while (grew && !done.load()) {
        const std::vector<std::uint64_t> now = per_value(h.snapshot());
        // EXPECT rather than ASSERT is needed here: leaving the test early would destroy a thread
        // that is still joinable, which ends the process. `grew` stops the loop after the first
        // bad snapshot instead, and the join is still reached.
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_GE(now[k], previous[k]) << "value " << k;
            EXPECT_LE(now[k], n / 5) << "value " << k;
            grew = grew && now[k] >= previous[k] && now[k] <= n / 5;
        }
        previous = now;
        ++reads;
    }
    // Joining makes all records visible to the last snapshot, so exact equality holds: 2,000,000
    // records over five values are 400,000 each.
    writer.join();
    const Snapshot last = h.snapshot();
    EXPECT_EQ(per_value(last), std::vector<std::uint64_t>(5, n / 5));
    EXPECT_EQ(last.sum_ns(), n / 5 * (1 * us + 80 * us + 310 * us + 500 * ms + s));
    RecordProperty("reads", std::to_string(reads));
}

}  // namespace
}  // namespace brindel
