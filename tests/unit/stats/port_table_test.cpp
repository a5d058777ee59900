/*
 * Checks the table that counts what became of the tracers sent to each port of a range, and the
 * merge that adds several such tables into one result per port plus totals. The tests feed tables
 * through recording calls, addressed by index from the first port, and compare the merged results
 * with expected figures. Round trips are kept in buckets, so expected times are bucket middles and
 * not the values recorded. Some tests run writer threads against a reading thread to check that
 * counts grow and ICMP reports stay whole, then compare exact figures once the writers are joined.
 */
#include "stats/port_table.hpp"

#include <cerrno>
#include <array>
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

constexpr std::uint64_t us = 1'000;
constexpr std::uint64_t s = 1'000'000'000;
// Names for the flag of the recording calls that says whether the tracer came after the first
// walk.
constexpr bool first_walk = false;
constexpr bool later_walk = true;

// The address length picks the family: 16 bytes set the IPv6 flag, any other length clears it. The
// address must fit in `offender`; a 4-byte one fills the front and leaves the rest at its default,
// so two reports built alike compare equal.
PortIcmp icmp_from(std::uint8_t type, std::uint8_t code, std::initializer_list<std::uint8_t> address) {
    PortIcmp icmp;
    icmp.type = type;
    icmp.code = code;
    icmp.ipv6 = address.size() == 16;
    std::copy(address.begin(), address.end(), icmp.offender.begin());
    return icmp;
}

// A failed merge is recorded as a test failure without stopping the test, and the caller gets
// empty results. Tests that index into the ports therefore depend on the merge succeeding, and
// some assert the size first.
PortResults merged(std::initializer_list<const PortTable*> tables) {
    const std::vector<const PortTable*> list(tables);
    Result<PortResults> r = merge_ports(list);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : PortResults{};
}

TEST(port_table, merge_sums_every_loop_per_port) {
    const PortIcmp prohibited_old = icmp_from(3, 13, {192, 0, 2, 1});
    const PortIcmp prohibited_new = icmp_from(3, 13, {192, 0, 2, 254});
    const PortIcmp v6_port = icmp_from(1, 4, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});

    PortTable a(6000, 6003, s), b(6000, 6003, s), c(6000, 6003, s);
    // Port 6000: answered twice by loop a, once by loop b, lost once.
    a.on_sent(0); a.on_received(0, 80 * us, first_walk);
    a.on_sent(0); a.on_received(0, 80 * us, later_walk);
    a.on_sent(0); a.on_lost(0, later_walk);
    b.on_sent(0); b.on_received(0, 310 * us, later_walk);
    // Port 6002: refused by a firewall in loops b and c; b's later report replaces its first.
    b.on_sent(2); b.on_unreachable(2, UnreachableKind::AdminProhibited, prohibited_old, first_walk);
    b.on_sent(2); b.on_unreachable(2, UnreachableKind::AdminProhibited, prohibited_new, later_walk);
    c.on_sent(2); c.on_unreachable(2, UnreachableKind::PortUnreachable, v6_port, later_walk);
    // This overload carries no report: the refusal is counted, and `v6_port` stays as the loop's
    // last report, as the end of the test checks.
    c.on_sent(2); c.on_unreachable(2, UnreachableKind::HostUnreachable, later_walk);
    // Port 6003: one send error in the first walk, one later that the host's own firewall refused.
    c.on_sent(3); c.on_send_error(3, first_walk);
    c.on_sent(3); c.on_send_error(3, later_walk, EPERM);

    const PortResults r = merged({&a, &b, &c});
    ASSERT_EQ(r.ports.size(), 4u);

    // 80 µs lies in the coarse bucket [73728, 81920), reported as 77824;
    // 310 µs in [294912, 327680), reported as 311296.
    PortResult p6000;
    p6000.port = 6000;
    p6000.sent = 4;
    p6000.all = {.rcvd = 3, .lost = 1};
    p6000.after_first = {.rcvd = 2, .lost = 1};
    // Three samples, two at 80 µs and one at 310 µs: the median is the second and the 99th
    // percentile the third. The maximum is given as its bucket's middle as well.
    p6000.rtt = {.count = 3, .p50_ns = 77'824, .p99_ns = 311'296, .max_ns = 311'296};

    PortResult p6001;
    p6001.port = 6001;

    PortResult p6002;
    p6002.port = 6002;
    p6002.sent = 4;
    p6002.all = {.unreachable = 4};
    p6002.after_first = {.unreachable = 3};
    // The slots are port unreachable, administratively prohibited and host unreachable, then
    // network unreachable and other.
    p6002.unreachable_by_kind = {1, 2, 1, 0, 0};
    p6002.icmp = prohibited_new;  // the first loop in the list that has a report

    PortResult p6003;
    p6003.port = 6003;
    p6003.sent = 2;
    p6003.all = {.send_error = 2};
    p6003.after_first = {.send_error = 1};
    p6003.send_errno = EPERM;

    EXPECT_EQ(r.ports[0], p6000);
    EXPECT_EQ(r.ports[1], p6001);
    EXPECT_EQ(r.ports[2], p6002);
    EXPECT_EQ(r.ports[3], p6003);

    // The port number, the ICMP report and the errno stay at their defaults: the totals do not
    // carry them. The round trips equal port 6000's because no other port was answered.
    PortResult totals;
    totals.sent = 10;
    totals.all = {.rcvd = 3, .lost = 1, .unreachable = 4, .send_error = 2};
    totals.after_first = {.rcvd = 2, .lost = 1, .unreachable = 3, .send_error = 1};
    totals.unreachable_by_kind = {1, 2, 1, 0, 0};
    totals.rtt = p6000.rtt;
    EXPECT_EQ(r.totals, totals);

    // Loop c alone keeps its own report for port 6002.
    EXPECT_EQ(merged({&c, &a}).ports[2].icmp, v6_port);
    EXPECT_EQ(c.last_icmp(2), v6_port);
    EXPECT_EQ(a.last_icmp(2), std::nullopt);
}

TEST(port_table, a_port_is_judged_by_its_later_tracers_when_any_settled) {
    struct Case {
        const char* name;
        TracerOutcomes all;
        TracerOutcomes after_first;
        bool judged_after_first;
    };
    // Answers, losses and refusals settle a tracer, send errors do not. So two send errors after
    // the first walk leave the port judged by all its tracers, while one later refusal is enough
    // to switch.
    const Case cases[] = {
        {"later tracers lost", {.rcvd = 10, .lost = 5}, {.lost = 5}, true},
        {"later tracers answered", {.rcvd = 3, .unreachable = 2}, {.rcvd = 1}, true},
        {"later tracers refused", {.unreachable = 2}, {.unreachable = 1}, true},
        {"first walk only", {.rcvd = 1, .lost = 1}, {}, false},
        {"only send errors later", {.rcvd = 1, .send_error = 2}, {.send_error = 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortResult r;
        r.all = c.all;
        r.after_first = c.after_first;
        // Comparing addresses shows which of the two members was returned, even if their contents
        // were equal.
        EXPECT_EQ(&r.judged(), c.judged_after_first ? &r.after_first : &r.all);
    }
}

TEST(port_table, round_trips_are_clamped_to_the_deadline) {
    PortTable t(7000, 7000, s);
    // Zero is raised to 1 µs and 5 s is cut to the 1 s deadline; the reported 973078528 is a
    // bucket middle, hence below the deadline. The median is the second of three samples, already
    // a slow one.
    t.on_received(0, 0, later_walk);
    t.on_received(0, 5 * s, later_walk);
    t.on_received(0, 5 * s, later_walk);
    // 1 µs lies in [960, 1024), reported as 992; 1 s in [939524096, 1006632960), reported as 973078528.
    const PortRtt want{.count = 3, .p50_ns = 973'078'528, .p99_ns = 973'078'528, .max_ns = 973'078'528};
    EXPECT_EQ(merged({&t}).ports[0].rtt, want);
    PortTable once(7000, 7000, s);
    // The round trip of a first-walk tracer is in the distribution too; 10 ns is raised to 1 µs.
    once.on_received(0, 10, first_walk);
    EXPECT_EQ(merged({&once}).ports[0].rtt, (PortRtt{.count = 1, .p50_ns = 992, .p99_ns = 992, .max_ns = 992}));
}

TEST(port_table, tables_of_different_ranges_do_not_merge) {
    PortTable a(6000, 6003, s), b(6000, 6009, s);
    const std::vector<const PortTable*> list{&a, &b};
    Result<PortResults> r = merge_ports(list);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Port tables cover different ranges: 6000-6003 and 6000-6009");
}

TEST(port_table, empty_lists_and_ranges_merge_to_no_ports) {
    EXPECT_TRUE(merged({}).ports.empty());
    // A first port above the last one makes an empty table, which is not an error.
    PortTable none(6001, 6000, s);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(merged({&none}).ports.empty());
}

TEST(port_table, the_whole_port_space_fits_in_one_table) {
    // The 65536 ports are one more than the largest 16-bit number, so the size and the loops over
    // it need a wider type. The hour-long deadline does not shift the buckets: 80 µs is still
    // reported as 77824.
    PortTable t(0, 65535, 3600 * s);
    ASSERT_EQ(t.size(), 65536u);
    t.on_sent(65535);
    t.on_received(65535, 80 * us, later_walk);
    const PortResults r = merged({&t});
    ASSERT_EQ(r.ports.size(), 65536u);
    EXPECT_EQ(r.ports.back().port, 65535);
    EXPECT_EQ(r.ports.back().rtt, (PortRtt{.count = 1, .p50_ns = 77'824, .p99_ns = 77'824, .max_ns = 77'824}));
    EXPECT_EQ(r.totals.sent, 1u);
}

TEST(port_table, an_icmp_report_is_never_read_half_replaced) {
    // Every byte differs between the two reports, so a mix of them shows.
    const PortIcmp v4 = icmp_from(3, 10, {192, 0, 2, 1});
    const PortIcmp v6 = icmp_from(1, 1, {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // The count is even, so the last write has an odd `i` and leaves `v6` as the final report.
    constexpr int writes = 200'000;
    PortTable t(6000, 6000, s);
    std::atomic<bool> done{false};
    // The latch holds the writer back until the reader is ready, so that their work overlaps as
    // far as the scheduler allows.
    std::latch start(2);
    std::thread writer([&] {
        start.arrive_and_wait();
        for (int i = 0; i < writes; ++i)
            t.on_unreachable(0, UnreachableKind::Other, i % 2 == 0 ? v4 : v6, later_walk);
        done.store(true);
    });
    start.arrive_and_wait();
    int mixed = 0, seen = 0;
    while (!done.load() && mixed == 0) {
        const std::optional<PortIcmp> icmp = t.last_icmp(0);
        if (!icmp) continue;
        ++seen;
        if (*icmp != v4 && *icmp != v6) ++mixed;
    }
    // Joining first makes the checks below see the finished table; the thread also has to be
    // joined before its object goes out of scope.
    writer.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(t.last_icmp(0), v6);
    EXPECT_EQ(merged({&t}).ports[0].all.unreachable, static_cast<std::uint64_t>(writes));
    RecordProperty("reads", std::to_string(seen));
}

TEST(port_table, a_reader_sees_counts_only_grow_while_the_writer_records) {
    constexpr std::size_t ports = 64;
    constexpr std::uint64_t rounds = 20'000;
    PortTable t(6000, 6000 + ports - 1, s);
    std::atomic<bool> done{false};
    std::latch start(2);
    std::thread writer([&] {
        start.arrive_and_wait();
        for (std::uint64_t round = 0; round < rounds; ++round)
            for (std::size_t i = 0; i < ports; ++i) {
                t.on_sent(i);
                // Every fourth port loses its tracers, the others get round trips from 10 to 630
                // µs by index. Round 0 stands for the first walk, which leaves 19,999 later
                // tracers per port.
                if (i % 4 == 3)
                    t.on_lost(i, round > 0);
                else
                    t.on_received(i, (i + 1) * 10 * us, round > 0);
            }
        done.store(true);
    });
    start.arrive_and_wait();
    PortResult previous;
    bool grew = true;
    std::uint64_t reads = 0;
    while (grew && !done.load()) {
        const PortResult now = merged({&t}).totals;
        // Counters are compared with their own earlier values and not with one another, since a
        // merge can fall between the writer's two calls for one tracer. The upper bound is 64 ×
        // 20,000 = 1,280,000 tracers.
        grew = now.sent >= previous.sent && now.all.rcvd >= previous.all.rcvd && now.all.lost >= previous.all.lost &&
               now.rtt.count >= previous.rtt.count && now.sent <= ports * rounds;
        previous = now;
        ++reads;
    }
    writer.join();
    EXPECT_TRUE(grew);
    const PortResults r = merged({&t});
    for (std::size_t i = 0; i < ports; ++i) {
        SCOPED_TRACE(std::to_string(i));
        const PortResult& p = r.ports[i];
        EXPECT_EQ(p.sent, rounds);
        EXPECT_EQ(p.all.rcvd + p.all.lost, rounds);
        EXPECT_EQ(p.after_first.settled(), rounds - 1);
        EXPECT_EQ(p.rtt.count, p.all.rcvd);
    }
    RecordProperty("reads", std::to_string(reads));
}

TEST(port_table, round_trip_counts_stay_exact_past_every_cell_width) {
    struct Case {
        const char* name;
        PortTableWriters writers;
        std::uint64_t fast;  // at 80 µs, reported as 77824
        std::uint64_t slow;  // at 310 µs, reported as 311296
        PortRtt want;
    };
    // The counts step over 255 and 65,535, the limits of one and two bytes. 99 % of 202 samples is
    // 199.98, still within the 200 fast ones, while 99 % of 400 is 396, past the 300 fast ones. In
    // the same way about 69,301 of 70,001 stays fast and 70,290 of 71,000 falls among the slow.
    const Case cases[] = {
        {"one byte", PortTableWriters::One, 200, 2, {.count = 202, .p50_ns = 77'824, .p99_ns = 77'824, .max_ns = 311'296}},
        {"past a byte", PortTableWriters::One, 300, 100,
         {.count = 400, .p50_ns = 77'824, .p99_ns = 311'296, .max_ns = 311'296}},
        {"past 16 bits", PortTableWriters::One, 70'000, 1,
         {.count = 70'001, .p50_ns = 77'824, .p99_ns = 77'824, .max_ns = 311'296}},
        {"past 16 bits, many writers", PortTableWriters::Many, 70'000, 1'000,
         {.count = 71'000, .p50_ns = 77'824, .p99_ns = 311'296, .max_ns = 311'296}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortTable t(6000, 6001, s, c.writers);
        for (std::uint64_t i = 0; i < c.fast; ++i) t.on_received(1, 80 * us, later_walk);
        for (std::uint64_t i = 0; i < c.slow; ++i) t.on_received(1, 310 * us, later_walk);
        const PortResults r = merged({&t});
        EXPECT_EQ(r.ports[1].rtt, c.want);
        EXPECT_EQ(r.ports[1].all.rcvd, c.want.count);
        // Port 6000 got nothing; any count here would have spilled over from its neighbour.
        EXPECT_EQ(r.ports[0].rtt, PortRtt{});
        EXPECT_EQ(r.totals.rtt, c.want);
    }
}

// Two threads record into one shared table, on the same four ports, while a
// reader merges it: the reader sees counts only grow and reports never mixed,
// and the totals come out exact.
TEST(port_table, two_threads_recording_into_one_shared_table_give_exact_totals) {
    constexpr std::uint64_t records = 200'000;  // per thread, a quarter on each port
    const PortIcmp reports[2] = {icmp_from(3, 13, {192, 0, 2, 1}),
                                 icmp_from(1, 1, {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})};
    PortTable t(6000, 6003, s, PortTableWriters::Many);
    std::atomic<int> running{2};
    std::latch start(3);
    auto record = [&](const PortIcmp& report) {
        start.arrive_and_wait();
        for (std::uint64_t i = 0; i < records; ++i) {
            const std::size_t port = i % 4;
            // Each thread's first four tracers, one per port, stand for the first walk. Two
            // threads thus leave two first-walk tracers on a port, the `- 2` in the expected
            // figures.
            const bool after_first = i >= 4;
            t.on_sent(port);
            if (port == 0) t.on_received(0, 80 * us, after_first);
            // Port 1 gets `i` of 1, 5, 9, 13 and so on, so its tracers are answered and lost in
            // turn. In both threads the first-walk one, `i` = 1, is answered, which is why its
            // later losses are not reduced.
            if (port == 1 && i % 8 == 1) t.on_received(1, 310 * us, after_first);
            if (port == 1 && i % 8 == 5) t.on_lost(1, after_first);
            if (port == 2) t.on_unreachable(2, UnreachableKind::AdminProhibited, report, after_first);
            if (port == 3) t.on_send_error(3, after_first);
        }
        running.fetch_sub(1);
    };
    std::thread a(record, reports[0]);
    std::thread b(record, reports[1]);
    start.arrive_and_wait();
    PortResult previous;
    bool grew = true, whole = true;
    std::uint64_t reads = 0;
    while (grew && whole && running.load() > 0) {
        const PortResults now = merged({&t});
        const PortResult& sum = now.totals;
        grew = sum.sent >= previous.sent && sum.all.rcvd >= previous.all.rcvd && sum.all.lost >= previous.all.lost &&
               sum.all.unreachable >= previous.all.unreachable && sum.rtt.count >= previous.rtt.count &&
               sum.sent <= 2 * records;
        const std::optional<PortIcmp>& icmp = now.ports[2].icmp;
        whole = !icmp || *icmp == reports[0] || *icmp == reports[1];
        previous = sum;
        ++reads;
    }
    a.join();
    b.join();
    EXPECT_TRUE(grew);
    EXPECT_TRUE(whole);

    // 400,000 tracers over four ports make 100,000 on each; port 6001 splits them into 50,000
    // answered and 50,000 lost.
    constexpr std::uint64_t per_port = 2 * records / 4;
    const PortResults r = merged({&t});
    PortResult p6000;
    p6000.port = 6000;
    p6000.sent = per_port;
    p6000.all = {.rcvd = per_port};
    p6000.after_first = {.rcvd = per_port - 2};
    p6000.rtt = {.count = per_port, .p50_ns = 77'824, .p99_ns = 77'824, .max_ns = 77'824};
    PortResult p6001;
    p6001.port = 6001;
    p6001.sent = per_port;
    p6001.all = {.rcvd = per_port / 2, .lost = per_port / 2};
    p6001.after_first = {.rcvd = per_port / 2 - 2, .lost = per_port / 2};
    p6001.rtt = {.count = per_port / 2, .p50_ns = 311'296, .p99_ns = 311'296, .max_ns = 311'296};
    PortResult p6003;
    p6003.port = 6003;
    p6003.sent = per_port;
    p6003.all = {.send_error = per_port};
    p6003.after_first = {.send_error = per_port - 2};
    EXPECT_EQ(r.ports[0], p6000);
    EXPECT_EQ(r.ports[1], p6001);
    EXPECT_EQ(r.ports[3], p6003);

    PortResult p6002;
    p6002.port = 6002;
    p6002.sent = per_port;
    p6002.all = {.unreachable = per_port};
    p6002.after_first = {.unreachable = per_port - 2};
    p6002.unreachable_by_kind = {0, per_port, 0, 0, 0};
    // Without a report the dereference below would be undefined, so the test stops here.
    ASSERT_TRUE(r.ports[2].icmp);
    // Which thread's report came last is up to the scheduler.
    p6002.icmp = *r.ports[2].icmp == reports[0] ? reports[0] : reports[1];
    EXPECT_EQ(r.ports[2], p6002);
    EXPECT_EQ(r.totals.sent, 2 * records);
    RecordProperty("reads", std::to_string(reads));
}

// The same tracers, recorded into a table of one writer and into a shared one,
// merge to the same results; spread over three per-loop tables they give the
// same counts.
TEST(port_table, refusals_merge_the_same_from_a_shared_table_as_from_per_loop_ones) {
    const PortIcmp v4_prohibited = icmp_from(3, 13, {192, 0, 2, 1});
    const PortIcmp v4_host = icmp_from(3, 1, {198, 51, 100, 7});
    const PortIcmp v6_port = icmp_from(1, 4, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    struct Refusal {
        std::size_t index;
        UnreachableKind kind;
        std::optional<PortIcmp> icmp;
        bool after_first;
    };
    const Refusal refusals[] = {
        {0, UnreachableKind::AdminProhibited, v4_prohibited, first_walk},
        {0, UnreachableKind::AdminProhibited, v4_prohibited, later_walk},
        {2, UnreachableKind::PortUnreachable, std::nullopt, first_walk},
        {2, UnreachableKind::NetworkUnreachable, std::nullopt, later_walk},
        {2, UnreachableKind::HostUnreachable, v4_host, later_walk},
        {2, UnreachableKind::PortUnreachable, v6_port, later_walk},
        {3, UnreachableKind::Other, std::nullopt, later_walk},
    };
    PortTable one(6000, 6003, s), shared(6000, 6003, s, PortTableWriters::Many);
    PortTable loop_a(6000, 6003, s), loop_b(6000, 6003, s), loop_c(6000, 6003, s);
    PortTable* loops[] = {&loop_a, &loop_b, &loop_c};
    std::size_t n = 0;
    // Each refusal goes to both single tables and to one loop's table in turn: `n` moves once per
    // refusal, since the inner range is built once. Loop a gets the first, fourth and seventh.
    for (const Refusal& f : refusals)
        for (PortTable* t : {&one, &shared, loops[n++ % 3]}) {
            t->on_sent(f.index);
            if (f.icmp)
                t->on_unreachable(f.index, f.kind, *f.icmp, f.after_first);
            else
                t->on_unreachable(f.index, f.kind, f.after_first);
            t->on_sent(1);
            t->on_received(1, 80 * us, f.after_first);
        }

    const PortResults from_one = merged({&one});
    const PortResults from_shared = merged({&shared});
    const PortResults from_loops = merged({&loop_a, &loop_b, &loop_c});
    ASSERT_EQ(from_shared.ports.size(), 4u);
    EXPECT_EQ(from_shared.ports[0].unreachable_by_kind, (std::array<std::uint64_t, 5>{0, 2, 0, 0, 0}));
    EXPECT_EQ(from_shared.ports[2].unreachable_by_kind, (std::array<std::uint64_t, 5>{2, 0, 1, 1, 0}));
    // Within one table the latest report wins: `v6_port` came after `v4_host`.
    EXPECT_EQ(from_shared.ports[2].icmp, v6_port);
    EXPECT_EQ(from_shared.ports[3].icmp, std::nullopt);
    EXPECT_EQ(from_shared.totals.all.unreachable, 7u);
    EXPECT_EQ(from_shared.totals.after_first.unreachable, 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(std::to_string(i));
        EXPECT_EQ(from_one.ports[i], from_shared.ports[i]);
        PortResult loops_without_icmp = from_loops.ports[i], shared_without_icmp = from_shared.ports[i];
        // The report is cleared on both sides because it depends on how the tracers were spread:
        // for port 6002 the merge takes loop b's `v4_host`, the first in the list, while the
        // shared table holds `v6_port`.
        loops_without_icmp.icmp = shared_without_icmp.icmp = std::nullopt;
        EXPECT_EQ(loops_without_icmp, shared_without_icmp);
    }
    EXPECT_EQ(from_one.totals, from_shared.totals);
    EXPECT_EQ(from_loops.totals, from_shared.totals);
}

}  // namespace
}  // namespace brindel
