/*
 * Checks the walker and bouncer counter records: loading one into a report, summing several,
 * subtracting two reports, and counting from several threads at once. Each test body is written
 * once and runs for both kinds. A kind supplies its record type, its report type and a table of
 * member pointers that pairs an atomic with its count. Records are filled through count(), read
 * back through load() or sum(), and compared over that table, so a field must be listed there for
 * the loops to check it.
 */
#include "counters.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

// One field of a counter kind: its atomic in the shared record and its count
// in the report record, so that every test runs over all six fields.
template <class C, class R>
struct Field {
    const char* name;
    std::atomic<std::uint64_t> C::*counter;
    std::uint64_t R::*count;
};

struct Walker {
    using Counters = WalkerCounters;
    using Report = WalkerReport;
    // A field's position here fixes the value staircase() gives it and the value the tests expect
    // back. The two pointers of a row must name the same field, or the comparison fails.
    static constexpr std::array<Field<Counters, Report>, 6> fields{{
        {"pkts_sent", &Counters::pkts_sent, &Report::pkts_sent},
        {"pkts_rcvd", &Counters::pkts_rcvd, &Report::pkts_rcvd},
        {"pkts_lost", &Counters::pkts_lost, &Report::pkts_lost},
        {"send_error", &Counters::send_error, &Report::send_error},
        {"recv_error", &Counters::recv_error, &Report::recv_error},
        {"icmp_unreachable", &Counters::icmp_unreachable, &Report::icmp_unreachable},
    }};
};

struct Bouncer {
    using Counters = BouncerCounters;
    using Report = BouncerReport;
    static constexpr std::array<Field<Counters, Report>, 6> fields{{
        {"pkts_rcvd", &Counters::pkts_rcvd, &Report::pkts_rcvd},
        {"pkts_sent", &Counters::pkts_sent, &Report::pkts_sent},
        {"invalid_key", &Counters::invalid_key, &Report::invalid_key},
        {"decode_error", &Counters::decode_error, &Report::decode_error},
        {"recv_error", &Counters::recv_error, &Report::recv_error},
        {"send_error", &Counters::send_error, &Report::send_error},
    }};
};

// Fixture for one kind. As the base depends on a template parameter, the tests reach its members
// through TestFixture.
template <class Kind>
class counters : public ::testing::Test {
protected:
    using Counters = typename Kind::Counters;
    using Report = typename Kind::Report;

    // Counts field i (i + 1) * scale times, so that every field holds a different value.
    static std::shared_ptr<Counters> staircase(std::uint64_t scale) {
        auto record = std::make_shared<Counters>();
        // With scale 10 the fields end at 10, 20, 30, 40, 50 and 60. The values are built by
        // single calls of count(), so the tests cover it too.
        for (std::size_t i = 0; i < Kind::fields.size(); ++i)
            for (std::uint64_t n = 0; n < (i + 1) * scale; ++n) count((*record).*Kind::fields[i].counter);
        return record;
    }
};

using Kinds = ::testing::Types<Walker, Bouncer>;
// gtest calls GetName for each type of the suite; without this class the kinds would be named by
// their index.
class KindNames {
public:
    template <class T>
    static std::string GetName(int) {
        // Whatever is not Walker is named bouncer, so a third kind would need a case of its own
        // here.
        return std::is_same_v<T, Walker> ? "walker" : "bouncer";
    }
};
TYPED_TEST_SUITE(counters, Kinds, KindNames);

TYPED_TEST(counters, new_record_loads_as_zeros_and_is_64_byte_aligned) {
    auto record = std::make_shared<typename TestFixture::Counters>();
    // A type aligned to 64 bytes also has a size that is a multiple of 64, so two records never
    // share such a block.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.get()) % 64, 0u);
    EXPECT_EQ(record->load(), typename TestFixture::Report{});
}

TYPED_TEST(counters, load_reads_each_field_into_its_own_count) {
    const auto report = TestFixture::staircase(1)->load();
    EXPECT_FALSE(report.timestamp.has_value());
    EXPECT_FALSE(report.tag.has_value());
    for (std::size_t i = 0; i < TypeParam::fields.size(); ++i) {
        SCOPED_TRACE(TypeParam::fields[i].name);
        // The six expected values, 1 to 6, all differ, so two fields swapped in load() would show.
        EXPECT_EQ(report.*TypeParam::fields[i].count, i + 1);
    }
}

TYPED_TEST(counters, sum_adds_the_records_field_by_field) {
    // Field i holds i + 1 in one record and 10 * (i + 1) in the other, so the sums run 11, 22, up
    // to 66.
    const auto total = sum(std::vector{TestFixture::staircase(1), TestFixture::staircase(10)});
    EXPECT_FALSE(total.timestamp.has_value());
    EXPECT_FALSE(total.tag.has_value());
    for (std::size_t i = 0; i < TypeParam::fields.size(); ++i) {
        SCOPED_TRACE(TypeParam::fields[i].name);
        EXPECT_EQ(total.*TypeParam::fields[i].count, 11 * (i + 1));
    }
}

TYPED_TEST(counters, sum_of_empty_list_is_zeros) {
    // The element type is spelled out because an empty list has nothing to deduce it from.
    EXPECT_EQ(sum(std::vector<std::shared_ptr<typename TestFixture::Counters>>{}), typename TestFixture::Report{});
}

TYPED_TEST(counters, difference_of_a_report_with_itself_is_zeros_without_timestamp_or_tag) {
    auto report = TestFixture::staircase(3)->load();
    report.timestamp = ReportTime(std::chrono::seconds(1738328709));
    report.tag = "lab1";
    EXPECT_EQ(difference(report, report), typename TestFixture::Report{});
}

TYPED_TEST(counters, difference_subtracts_field_by_field_modulo_2_64) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::uint64_t a;  // field i of a is a + i
        std::uint64_t b;  // field i of b is b + 2 * i
        std::uint64_t result_at_0;
    };
    // Unsigned arithmetic wraps, so the third row gives 5 - (max - 4) = 10: five steps up to zero
    // and five more after it.
    const Case cases[] = {
        {"plain", 100, 10, 90},
        {"zero minus one wraps", 0, 1, max},
        {"wrapped counter minus pre-wrap total", 5, max - 4, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typename TestFixture::Report a, b;
        for (std::size_t i = 0; i < TypeParam::fields.size(); ++i) {
            a.*TypeParam::fields[i].count = c.a + i;
            b.*TypeParam::fields[i].count = c.b + 2 * i;
        }
        const auto d = difference(a, b);
        for (std::size_t i = 0; i < TypeParam::fields.size(); ++i) {
            SCOPED_TRACE(TypeParam::fields[i].name);
            // (a + i) - (b + 2 * i) is (a - b) - i, so the plain row gives 90 down to 85. The
            // different slopes make each field's result distinct.
            EXPECT_EQ(d.*TypeParam::fields[i].count, c.result_at_0 - i);
        }
    }
}

// Writers count into their own records while a reader sums them over and
// over: no count may be lost and no field of the sum may ever go down.
TYPED_TEST(counters, concurrent_sums_never_decrease_and_end_exact) {
    constexpr std::size_t writers = 4;
    constexpr std::uint64_t events = 100000;
    std::vector<std::shared_ptr<typename TestFixture::Counters>> records;
    for (std::size_t i = 0; i < writers; ++i) records.push_back(std::make_shared<typename TestFixture::Counters>());

    std::atomic<std::size_t> running{writers};
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < writers; ++w) {
        // The record is copied into the lambda while w still has this value; a thread reading w
        // itself would race with the loop.
        threads.emplace_back([&, record = records[w]] {
            for (std::uint64_t n = 0; n < events; ++n)
                for (const auto& field : TypeParam::fields) count((*record).*field.counter);
            // Comes after the writer's last count, so zero means that all writers have finished
            // counting.
            running.fetch_sub(1);
        });
    }

    typename TestFixture::Report previous;
    std::size_t decreases = 0;
    std::size_t reads = 0;
    // The second condition forces one pass even if the writers finish before the reader starts.
    while (running.load() != 0 || reads == 0) {
        const auto now = sum(records);
        // Decreases are tallied and checked once at the end, so a failure does not print a line
        // for each read.
        for (const auto& field : TypeParam::fields)
            if (now.*field.count < previous.*field.count) ++decreases;
        previous = now;
        ++reads;
    }
    // Joining makes every count visible to the final sum, and a thread still joinable when the
    // vector is destroyed would end the process.
    for (auto& t : threads) t.join();

    EXPECT_EQ(decreases, 0u);
    const auto total = sum(records);
    for (const auto& field : TypeParam::fields) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(total.*field.count, writers * events);
    }
}

}  // namespace
}  // namespace brindel
