#pragma once
// One walker and one bouncer summary with a port of every verdict, shared by
// the summary's unit tests (exact JSON text) and the schema check (the same
// documents validated against docs/summary.schema.json).

#include <chrono>
#include <limits>

#include "app/check_filtering.hpp"
#include "app/check_loss_direction.hpp"
#include "app/check_nat.hpp"
#include "app/check_state_timeout.hpp"
#include "report/summary.hpp"

namespace brindel::test {

// 2025-01-31T13:05:09.042Z plus `later`.
inline ReportTime fixture_time(std::chrono::nanoseconds later = {}) {
    using namespace std::chrono;
    // The sum keeps nanosecond steps: with 60s + 500ms + 400us the walker's run ends at
    // 13:06:09.542400, which is finer than a millisecond.
    return ReportTime(sys_days(year(2025) / January / 31) + hours(13) + minutes(5) + seconds(9) + milliseconds(42)) +
           later;
}

inline WalkerSummary walker_fixture() {
    using namespace std::chrono_literals;
    WalkerSummary s;
    s.run.version = "2.2.0";
    s.run.started = fixture_time();
    s.run.ended = fixture_time(60s + 500ms + 400us);
    s.run.settings = {
        {"target", std::string("127.0.0.1")},
        {"sessions", std::uint64_t{50}},
        {"client_mode", std::string("parallel")},
        {"tag", nullptr},
        {"max_loss", 0.1},
        {"expect_blocked", std::vector<std::string>{"6001", "6002"}},
        {"metrics_per_port", false},
    };
    s.totals.pkts_sent = 1000;
    s.totals.pkts_rcvd = 560;
    s.totals.pkts_lost = 240;
    s.totals.send_error = 10;
    s.totals.recv_error = 1;
    s.totals.icmp_unreachable = 190;
    s.totals.flows_attempted = 250;
    s.totals.flows_answered = 145;
    s.totals.flows_never_answered = 105;
    s.local_drops = 3;
    s.rtt = RttSummary{80'400, 120'000, 310'000, 990'000, 1'204'999, 560};

    PortOutcome open;
    open.port = 6000;
    open.sent = open.rcvd = 200;
    open.settled_after_first = 150;
    open.rtt = RttSummary{75'000, 0, 250'000, 0, 1'204'999, 200};
    open.flows_attempted = open.flows_answered = 50;

    PortOutcome dropped;
    dropped.port = 6001;
    dropped.sent = dropped.lost = 200;
    dropped.settled_after_first = dropped.lost_after_first = 150;

    PortOutcome rejected;
    rejected.port = 6002;
    rejected.sent = rejected.unreachable = 150;
    rejected.settled_after_first = rejected.unreachable_after_first = 100;
    rejected.icmp = IcmpDetail{3, 13, false, {192, 0, 2, 1}};

    PortOutcome lossy;
    lossy.port = 6003;
    lossy.sent = 440;
    lossy.rcvd = 360;
    lossy.lost = 40;
    lossy.unreachable = 40;
    lossy.settled_after_first = 400;
    lossy.lost_after_first = 40;
    lossy.unreachable_after_first = 10;
    lossy.icmp = IcmpDetail{1, 4, true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    lossy.rtt = RttSummary{81'000, 0, 300'500, 0, 400'000, 360};
    lossy.flows_attempted = 50;
    lossy.flows_answered = 45;
    lossy.flows_unanswered_repeatedly = 1;

    PortOutcome unused;
    unused.port = 6004;
    unused.sent = unused.send_error = 10;

    s.ports = {open, dropped, rejected, lossy, unused};
    s.expectation_failures = std::vector<std::string>{"Expected at most 0.1% loss, measured 6.25% (50 of 800 tracers)"};

    s.extension_version = 1;
    NatCheck nat;
    nat.sockets = 2;
    nat.ports = {6000, 6004};
    nat.requests = 5;
    nat.replies = 3;
    nat.observations = {{0, {"192.0.2.2", 40000}, 6000, {"198.51.100.1", 1029}},
                        {0, {"192.0.2.2", 40000}, 6004, {"198.51.100.1", 1030}},
                        {1, {"192.0.2.2", 40001}, 6000, {"198.51.100.1", 1031}}};
    s.members.push_back([nat](SummaryWriter& w) { write_nat_member(w, nat); });
    DirectionReport direction;
    direction.through = 6000;
    direction.queries = 4;
    direction.replies = 2;
    direction.ports = {{6001, TallyCounts{true, 200, 0}, "reply path"},
                       {6002, std::nullopt, "direction unknown"},
                       {6003, TallyCounts{true, 380, 3}, "request path and reply path"}};
    s.members.push_back([direction](SummaryWriter& w) { write_loss_direction_member(w, direction); });
    s.port_members.push_back(
        [direction](SummaryWriter& w, std::uint16_t port) { write_direction_port_member(w, direction, port); });
    s.host_id = "walker-1";
    s.rtt_histogram = *RttHistogram::Snapshot::from_buckets({0, 2, 0, 5}, 12'000, 1'000'000'000);
    return s;
}

// The walker fixture of a run behind a port translation: ports 8000-8004 of
// the target lead to the bouncer's 6000-6004.
inline WalkerSummary translated_walker_fixture() {
    WalkerSummary s = walker_fixture();
    s.run.settings.push_back({"target_ports", std::string("8000-8004")});
    for (PortOutcome& p : s.ports) {
        // The old number must be saved before the next line overwrites it: 6000 becomes
        // bouncer_port and port turns into 8000.
        p.bouncer_port = p.port;
        p.port = static_cast<std::uint16_t>(p.port + 2000);
    }
    // Leaves the optional without a value, which is different from holding an empty list.
    s.expectation_failures.reset();
    return s;
}

// The walker's flow checks as a run with --filtering-check and
// --state-timeout 16 behind a stateful firewall records them: the
// established kind lost a reply once, and no unreplied flow lost its state.
inline FilteringCheck filtering_fixture() { return FilteringCheck{6000, 6001, true, false, false, 4, 1}; }

inline StateTimeout state_timeout_fixture() {
    using namespace std::chrono_literals;
    StateTimeout m;
    m.longest = 16000ms;
    m.rounds = 2;
    m.round_trip = 1250us;
    m.void_flows = 1;
    m.of(FlowKind::Unreplied).add(16000ms, true);
    m.of(FlowKind::Established).add(11000ms, false);
    m.of(FlowKind::Established).add(11973ms, true);
    m.of(FlowKind::Established).add(12001ms, false);
    return m;
}

// Adds the flow checks' members, as those checks write them, to `s`.
inline void add_flow_checks(WalkerSummary& s, const FilteringCheck& filtering = filtering_fixture(),
                            const StateTimeout& measured = state_timeout_fixture()) {
    s.members.push_back([filtering](SummaryWriter& w) { write_filtering_member(w, filtering); });
    s.members.push_back([measured](SummaryWriter& w) { write_state_timeout_member(w, measured); });
}

inline BouncerSummary bouncer_fixture() {
    using namespace std::chrono_literals;
    BouncerSummary s;
    s.run.version = "2.2.0";
    s.run.started = fixture_time();
    s.run.ended = fixture_time(2h);
    s.run.settings = {
        {"listen", std::string("::")},
        {"port", std::uint64_t{6000}},
        {"sessions", std::uint64_t{3}},
        {"tag", std::string("lab \"1\"")},
    };
    // 300 answered + 5 with an invalid key + 4 that did not decode = 309 received. The port rows
    // below add up the same way: 100 + 105 + 104 = 309, with the 5 on port 6001 and the 4 on port
    // 6002.
    s.totals.pkts_rcvd = 309;
    s.totals.pkts_sent = 300;
    s.totals.invalid_key = 5;
    s.totals.decode_error = 4;
    s.totals.recv_error = 2;
    s.totals.send_error = 0;
    s.loop_dropped = 7;
    s.local_drops = 1;
    s.totals.held_refused = 3;
    s.ports = {
        {6000, 100, 100, 0, 0},
        {6001, 105, 100, 5, 0},
        {6002, 104, 100, 0, 4},
    };
    return s;
}

}  // namespace brindel::test
