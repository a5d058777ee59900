/*
 * Checks that packet counters are loaded, added and subtracted field by field, that differences
 * wrap modulo 2^64, and that sums stay exact while other threads count. The typed tests run the
 * same checks for walkers and bouncers; each kind supplies a table that pairs an atomic of the
 * shared record with its count in the report. The later tests use the program's own tables,
 * walker_fields and bouncer_fields, first to send numbers through loading, adding and subtracting,
 * then to show that a damaged copy of the walker table is refused.
 */
#include "stats/counters.hpp"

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
    // Pointers to members are tied to no object, so one constexpr table serves each record and
    // report a test creates.
    std::atomic<std::uint64_t> C::*counter;
    std::uint64_t R::*count;
};

// Passed to the typed tests as TypeParam. The order of the rows matters to them only through the
// index, from which a field's expected value is computed.
struct Walker {
    using Counters = WalkerCounters;
    using Report = WalkerReport;
    static constexpr std::array<Field<Counters, Report>, 6> fields{{
        {"pkts_sent", &Counters::pkts_sent, &Report::pkts_sent},
        {"pkts_rcvd", &Counters::pkts_rcvd, &Report::pkts_rcvd},
        {"pkts_lost", &Counters::pkts_lost, &Report::pkts_lost},
        {"send_error", &Counters::send_error, &Report::send_error},
        {"recv_error", &Counters::recv_error, &Report::recv_error},
        {"icmp_unreachable", &Counters::icmp_unreachable, &Report::icmp_unreachable},
    }};
};

// Has the same member names as Walker, so that a test body compiles for either. The same index can
// mean another field here: row 0 is pkts_rcvd, not pkts_sent.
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

// The fixture is a template, so test bodies reach its types and helper through TestFixture and the
// kind under test through TypeParam.
template <class Kind>
class counters : public ::testing::Test {
protected:
    using Counters = typename Kind::Counters;
    using Report = typename Kind::Report;

    // Counts field i (i + 1) * scale times, so that every field holds a different value.
    static std::shared_ptr<Counters> staircase(std::uint64_t scale) {
        auto record = std::make_shared<Counters>();
        // Counts event by event through count() instead of storing the value, which tests count()
        // as well. With scale 10, field 0 ends at 10 and field 5 at 60.
        for (std::size_t i = 0; i < Kind::fields.size(); ++i)
            for (std::uint64_t n = 0; n < (i + 1) * scale; ++n) count((*record).*Kind::fields[i].counter);
        return record;
    }
};

using Kinds = ::testing::Types<Walker, Bouncer>;
// GoogleTest calls GetName for each type of the list, so that results are shown under walker and
// bouncer instead of 0 and 1.
class KindNames {
public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, Walker> ? "walker" : "bouncer";
    }
};
TYPED_TEST_SUITE(counters, Kinds, KindNames);

TYPED_TEST(counters, new_record_loads_as_zeros_and_is_64_byte_aligned) {
    auto record = std::make_shared<typename TestFixture::Counters>();
    // Checks the address of an allocated record, not just the alignment of its type, since
    // make_shared usually places the object in one block with its reference counts.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.get()) % 64, 0u);
    EXPECT_EQ(record->load(), typename TestFixture::Report{});
}

TYPED_TEST(counters, load_reads_each_field_into_its_own_count) {
    const auto report = TestFixture::staircase(1)->load();
    EXPECT_FALSE(report.timestamp.has_value());
    EXPECT_FALSE(report.tag.has_value());
    for (std::size_t i = 0; i < TypeParam::fields.size(); ++i) {
        SCOPED_TRACE(TypeParam::fields[i].name);
        EXPECT_EQ(report.*TypeParam::fields[i].count, i + 1);
    }
}

TYPED_TEST(counters, sum_adds_the_records_field_by_field) {
    // The two scales make each expected sum unique: field 2 holds 3 in one record and 30 in the
    // other, so 33. A skipped record or a mixed-up field would show.
    const auto total = sum(std::vector{TestFixture::staircase(1), TestFixture::staircase(10)});
    EXPECT_FALSE(total.timestamp.has_value());
    EXPECT_FALSE(total.tag.has_value());
    for (std::size_t i = 0; i < TypeParam::fields.size(); ++i) {
        SCOPED_TRACE(TypeParam::fields[i].name);
        EXPECT_EQ(total.*TypeParam::fields[i].count, 11 * (i + 1));
    }
}

TYPED_TEST(counters, sum_of_empty_list_is_zeros) {
    // The element type is spelled out because an empty list gives the compiler nothing to deduce
    // the counter kind from.
    EXPECT_EQ(sum(std::vector<std::shared_ptr<typename TestFixture::Counters>>{}), typename TestFixture::Report{});
}

TYPED_TEST(counters, difference_of_a_report_with_itself_is_zeros_without_timestamp_or_tag) {
    auto report = TestFixture::staircase(3)->load();
    // Both sides carry the same timestamp and tag, so the comparison with an empty report shows
    // that the difference drops them even when they agree.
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
    // In the last case b is 2^64 - 5, so 5 - b is 10 modulo 2^64: the 5 events up to the wrap and
    // the 5 after it.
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
            // b grows twice as fast as a, so the result falls by one per field. In the last case
            // field 3 has a = 8 and b wrapped to 1, which gives 7, or 10 - 3.
            b.*TypeParam::fields[i].count = c.b + 2 * i;
        }
        const auto d = difference(a, b);
        for (std::size_t i = 0; i < TypeParam::fields.size(); ++i) {
            SCOPED_TRACE(TypeParam::fields[i].name);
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
        // Each writer holds its own shared_ptr to a record no other writer touches; the reader is
        // the only one to share it.
        threads.emplace_back([&, record = records[w]] {
            for (std::uint64_t n = 0; n < events; ++n)
                for (const auto& field : TypeParam::fields) count((*record).*field.counter);
            // Comes after the writer's last event, so the reader goes on summing as long as a
            // writer is still counting.
            running.fetch_sub(1);
        });
    }

    typename TestFixture::Report previous;
    // Decreases are tallied and checked once after the loop, so that a fault does not print a
    // message for each read.
    std::size_t decreases = 0;
    std::size_t reads = 0;
    // The second condition forces at least one read, even if the writers are done before the loop
    // starts.
    while (running.load() != 0 || reads == 0) {
        const auto now = sum(records);
        for (const auto& field : TypeParam::fields)
            if (now.*field.count < previous.*field.count) ++decreases;
        previous = now;
        ++reads;
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(decreases, 0u);
    // After the joins each event is visible to this thread, so the sum must be exact: 4 writers
    // times 100000 events, 400000 per field.
    const auto total = sum(records);
    for (const auto& field : TypeParam::fields) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(total.*field.count, writers * events);
    }
}

// The field tables drive loading, adding and subtracting; each count there,
// local_drops and loop_dropped included, must survive all three.
template <class Field, std::size_t N>
void check_counts_round_trip(const std::array<Field, N>& fields) {
    // Field is the template parameter here and hides the struct of that name above; it stands for
    // the row type of the program's tables, whose report member is called `number`.
    typename Field::Counters a;
    typename Field::Counters b;
    std::uint64_t n = 0;
    for (const Field& f : fields) {
        // Rows without an atomic have nothing to load. They do not advance n either, and the
        // second loop skips the same rows, so both loops give a row the same n.
        if (f.counter == nullptr) continue;
        ++n;
        (a.*f.counter).store(10 * n);
        (b.*f.counter).store(n);
    }
    typename Field::Report total = a.load();
    add(total, b.load());
    const typename Field::Report change = difference(a.load(), b.load());
    n = 0;
    for (const Field& f : fields) {
        if (f.counter == nullptr) continue;
        SCOPED_TRACE(f.name);
        ++n;
        // For the third count a holds 30 and b holds 3: loading gives 30, the sum 33 and the
        // difference 27. A row left out of one of the three steps fails its own line.
        EXPECT_EQ(a.load().*f.number, 10 * n);
        EXPECT_EQ(total.*f.number, 11 * n);
        EXPECT_EQ(change.*f.number, 9 * n);
    }
}

TEST(counter_fields, every_count_of_the_tables_is_loaded_added_and_subtracted) {
    check_counts_round_trip(walker_fields);
    check_counts_round_trip(bouncer_fields);
}

TEST(counter_fields, local_drops_of_records_are_summed_like_any_count) {
    std::vector<std::shared_ptr<WalkerCounters>> walkers{std::make_shared<WalkerCounters>(),
                                                        std::make_shared<WalkerCounters>()};
    walkers[0]->local_drops.fetch_add(3);
    walkers[1]->local_drops.fetch_add(4);
    walkers[1]->local_drops.fetch_add(2);
    EXPECT_EQ(sum(walkers).local_drops, 9u);
    std::vector<std::shared_ptr<BouncerCounters>> ports{std::make_shared<BouncerCounters>(),
                                                       std::make_shared<BouncerCounters>()};
    ports[0]->local_drops.store(5);
    ports[1]->local_drops.store(6);
    EXPECT_EQ(sum(ports).local_drops, 11u);
}

// A copy of `fields` without the member at `drop`.
template <std::size_t N>
constexpr std::array<WalkerField, N - 1> without(const std::array<WalkerField, N>& fields, std::size_t drop) {
    // One place shorter than the input, so `drop` must be below N; otherwise all N rows would be
    // written into N - 1 places.
    std::array<WalkerField, N - 1> out{};
    for (std::size_t i = 0, j = 0; i < N; ++i) {
        if (i != drop) out[j++] = fields[i];
    }
    return out;
}

TEST(counter_fields, a_table_that_misses_or_repeats_a_member_is_refused) {
    // Checked by the compiler: a table that fails here stops the build before a test can run.
    static_assert(detail::describes_each_member_once(walker_fields));
    static_assert(detail::describes_each_member_once(bouncer_fields));
    // Dropping any one member of either kind leaves a member undescribed.
    static_assert([] {
        for (std::size_t i = 0; i < walker_fields.size(); ++i) {
            if (detail::describes_each_member_once(without(walker_fields, i))) return false;
        }
        return true;
    }());

    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing; its signature
        // also settles what their `auto&` stands for.
        void (*change)(std::array<WalkerField, walker_fields.size()>&);
    };
    // The indexes are row positions in walker_fields, so after a reordering check that each case
    // still makes the fault it names. The last case sets a help text along with the metric, so
    // that the refusal comes from the flag and not from missing help.
    const Case cases[] = {
        {"a count shown without its atomic", [](auto& t) { t[6].counter = nullptr; }},
        {"an atomic twice", [](auto& t) { t[6].counter = &WalkerCounters::pkts_sent; }},
        {"a report member twice", [](auto& t) { t[7].number = &WalkerReport::rtt_p99_us; }},
        {"a member both number and flag", [](auto& t) { t[11].number = &WalkerReport::interval_ms; }},
        {"a name twice", [](auto& t) { t[1].name = "pkts_sent"; }},
        {"a text place twice", [](auto& t) { t[2].text_place = 1; }},
        {"a metric twice", [](auto& t) { t[1].metric = t[0].metric; }},
        {"a metric without help", [](auto& t) { t[0].help = {}; }},
        {"a flag on the metrics page", [](auto& t) { t[11].metric = "brindel_final", t[11].help = "Final."; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the faults apart: a table is refused for its own
        // change, not for one left by an earlier case.
        auto table = walker_fields;
        c.change(table);
        EXPECT_FALSE(detail::describes_each_member_once(table));
    }
}

}  // namespace
}  // namespace brindel
