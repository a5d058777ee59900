// The confirmation of silent ports alone, on a clock the test moves: which
// ports each batch holds, when it goes, and what settles each port.

#include "walker/confirm_silent.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace brindel {

// Found by argument lookup, so in the namespace of ConfirmOutcome.
void PrintTo(const ConfirmOutcome& o, std::ostream* os) {
    *os << fmt::format("{{asked {}, finished {}, sent {}, rcvd {}, unreachable {}, lost {}}}", o.asked, o.finished,
                       o.sent, o.rcvd, o.unreachable, o.lost);
}

namespace {

using namespace std::chrono_literals;

// Event times are milliseconds after this instant. The tests pass the time in with each call, so
// they neither sleep nor depend on how fast the machine is.
const Clock::time_point t0 = Clock::time_point{} + 24h;

// The expected times follow from these values: a batch sent at 1100 ms waits 250 ms for answers,
// until 1350, and the same port can be asked again 1100 ms after the first sending, at 2200. Two
// tracers without an ICMP error in their batches finish a port, and four finish it in any case.
// Changing a value shifts the expected texts.
ConfirmSettings settings(Clock::duration limit = 30s) {
    ConfirmSettings s;
    s.spacing = 1100ms;
    s.wait = 250ms;
    s.limit = limit;
    s.tries = 2;
    s.most_tries = 4;
    s.batch = 32;
    return s;
}

// One event: at `at_ms`, the machine is asked what comes next (Next), hears a
// reply from `port` (Reply) or an ICMP error for it (Icmp).
struct Event {
    enum Kind { Next, Reply, Icmp } kind;
    std::int64_t at_ms;
    // Unused for `Next`, so such an event can be written with its kind and time alone.
    std::uint16_t port = 0;
};

// What the machine said at each Next: "send 1,2,3 until 1350", "wait until
// 2200" or "done".
std::vector<std::string> play(ConfirmSilent& machine, const std::vector<Event>& events) {
    std::vector<std::string> said;
    // All ICMP events carry this same report; the cases differ only in the port it names and when
    // it arrives.
    const IcmpDetail icmp{3, 3, false, {192, 0, 2, 1}};
    for (const Event& e : events) {
        const Clock::time_point at = t0 + std::chrono::milliseconds(e.at_ms);
        if (e.kind == Event::Reply) {
            // A reply is passed on without its time, since it does not move the next batch: in the
            // reply case a reply at 1101 still leaves the next sending at 2200.
            machine.on_reply(e.port);
        } else if (e.kind == Event::Icmp) {
            machine.on_icmp(e.port, icmp, at);
        } else {
            const ConfirmSilent::Step step = machine.next(at);
            const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(step.until - t0).count();
            // Checked first, because a finished step has nothing to send and would otherwise read
            // as a wait.
            if (step.done) said.push_back("done");
            else if (step.send.empty()) said.push_back(fmt::format("wait until {}", until));
            else said.push_back(fmt::format("send {} until {}", fmt::join(step.send, ","), until));
        }
    }
    return said;
}


TEST(confirm_silent, batches_wait_for_a_token_and_settle_ports_by_what_comes_back) {
    using E = Event;
    struct Case {
        const char* name;
        std::vector<std::uint16_t> ports;
        std::vector<Event> events;
        std::vector<std::string> said;
        std::vector<ConfirmOutcome> outcomes;
        bool cut_short = false;
    };
    // An ICMP error moves the next sending to 1100 ms after its arrival: one at 1110 gives 2210,
    // one at 1200 gives 2300. It also keeps its batch from counting as proof of silence, so 7003
    // needs two more batches and ends with 3 sent. A reply has no such effect. The outcomes are in
    // the order of the ports, as asked, finished, sent, received, unreachable, lost.
    const std::vector<Case> cases = {
        {"silent ports: two batches without an error, a token's wait apart",
         {7003, 7007},
         {{E::Next, 0}, {E::Next, 1100}, {E::Next, 1350}, {E::Next, 2200}, {E::Next, 2450}},
         {"wait until 1100", "send 7003,7007 until 1350", "wait until 2200", "send 7003,7007 until 2450", "done"},
         {{true, true, 2, 0, 0, 2}, {true, true, 2, 0, 0, 2}}},
        {"an error settles its port and proves nothing of the others in its batch",
         {7003, 7007, 7011},
         {{E::Next, 0}, {E::Next, 1100}, {E::Icmp, 1110, 7007}, {E::Next, 1350}, {E::Next, 2210}, {E::Next, 2460},
          {E::Next, 3310}, {E::Next, 3560}},
         {"wait until 1100", "send 7003,7007,7011 until 1350", "wait until 2210", "send 7003,7011 until 2460",
          "wait until 3310", "send 7003,7011 until 3560", "done"},
         {{true, true, 3, 0, 0, 3}, {true, true, 1, 0, 1, 0}, {true, true, 3, 0, 0, 3}}},
        {"a reply settles its port, which answers after all",
         {7003, 7007},
         {{E::Next, 0}, {E::Next, 1100}, {E::Reply, 1101, 7003}, {E::Next, 1350}, {E::Next, 2200}, {E::Next, 2450}},
         {"wait until 1100", "send 7003,7007 until 1350", "wait until 2200", "send 7007 until 2450", "done"},
         {{true, true, 1, 1, 0, 0}, {true, true, 2, 0, 0, 2}}},
        {"an error for no port of the batch still spends the token",
         {7003},
         {{E::Next, 0}, {E::Next, 1100}, {E::Icmp, 1200, 7999}, {E::Next, 1350}, {E::Next, 2300}, {E::Next, 2550},
          {E::Next, 3400}, {E::Next, 3650}},
         {"wait until 1100", "send 7003 until 1350", "wait until 2300", "send 7003 until 2550", "wait until 3400",
          "send 7003 until 3650", "done"},
         {{true, true, 3, 0, 0, 3}}},
        {"errors every time: a port gets most_tries tracers at most",
         {7003, 7004},
         {{E::Next, 0}, {E::Next, 1100}, {E::Icmp, 1101, 7004}, {E::Next, 1350}, {E::Next, 2201},
          {E::Icmp, 2202, 7999}, {E::Next, 2451}, {E::Next, 3302}, {E::Icmp, 3303, 7999}, {E::Next, 3552},
          {E::Next, 4403}, {E::Icmp, 4404, 7999}, {E::Next, 4653}},
         {"wait until 1100", "send 7003,7004 until 1350", "wait until 2201", "send 7003 until 2451",
          "wait until 3302", "send 7003 until 3552", "wait until 4403", "send 7003 until 4653", "done"},
         {{true, true, 4, 0, 0, 4}, {true, true, 1, 0, 1, 0}}},
        {"the time runs out: what is left stays unfinished",
         {7003},
         {{E::Next, 0}, {E::Next, 1100}, {E::Icmp, 1300, 7999}, {E::Next, 1350}, {E::Next, 2400}},
         {"wait until 1100", "send 7003 until 1350", "wait until 2000", "done"},
         {{true, false, 1, 0, 0, 1}},
         true},
        {"nothing to confirm", {}, {{E::Next, 0}}, {"done"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is chosen by how the case name begins, so renaming the case for the time limit
        // would change its result. With 2 s, the error at 1300 would put the next batch at 2400,
        // so the wait is cut to 2000 and the port stays unfinished after one tracer.
        ConfirmSilent machine(c.ports, settings(std::string(c.name).starts_with("the time") ? 2s : 30s), t0);
        EXPECT_EQ(play(machine, c.events), c.said);
        // Copied into a vector so that it can be compared with the expected one and printed
        // element by element on failure.
        const std::vector<ConfirmOutcome> outcomes(machine.outcomes().begin(), machine.outcomes().end());
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(machine.cut_short(), c.cut_short);
    }
}

TEST(confirm_silent, a_batch_holds_at_most_its_bound_and_the_rest_go_next) {
    std::vector<std::uint16_t> ports;
    for (std::uint16_t p = 7000; p < 7040; ++p) ports.push_back(p);
    ConfirmSilent machine(ports, settings(), t0);
    // Nothing is sent at the start: the first token has to build up for 1100 ms.
    EXPECT_TRUE(machine.next(t0).send.empty());
    EXPECT_EQ(machine.next(t0 + 1100ms).send.size(), 32u);
    // The first 32 ports drew no error and the other 40 - 32 = 8 have not been asked yet, so they
    // go as soon as the first batch's wait is over at 1350, without another 1100 ms.
    const ConfirmSilent::Step second = machine.next(t0 + 1350ms);
    EXPECT_EQ(second.send, (std::vector<std::uint16_t>{7032, 7033, 7034, 7035, 7036, 7037, 7038, 7039}));
}

// The ports taken are those that would read dropped; what the confirmation
// found then goes into their records for the verdict rule.
TEST(confirm_silent, silent_ports_are_confirmed_and_their_records_take_the_outcome) {
    // Only port 7001 has losses and nothing else. An answer, an ICMP error or a late reply each
    // shows that a port is not silent, which keeps the other three from being asked.
    PortOutcome open, dropped, rejected, late;
    open.port = 7000;
    open.rcvd = 4;
    dropped.port = 7001;
    dropped.lost = 4;
    rejected.port = 7002;
    rejected.lost = 3;
    rejected.unreachable = 1;
    late.port = 7003;
    late.lost = 4;
    late.late = 2;
    std::vector<PortOutcome> ports{open, dropped, rejected, late};
    EXPECT_EQ(silent_ports(ports), (std::vector<std::uint16_t>{7001}));

    ConfirmSilent machine({7001}, settings(), t0);
    // The batch has to go out before the error can be matched to a port in it. Calling at 1100 ms
    // directly works because the time counts from the start given to the constructor, not from an
    // earlier call.
    machine.next(t0 + 1100ms);
    machine.on_icmp(7001, IcmpDetail{3, 13, false, {192, 0, 2, 1}}, t0 + 1101ms);
    EXPECT_TRUE(machine.next(t0 + 1350ms).done);
    record_confirmation(machine, ports);
    // The confirmation is kept apart from the walk's own counters: one tracer sent, one refused,
    // none lost.
    EXPECT_EQ(ports[1].confirm, (ConfirmOutcome{true, true, 1, 0, 1, 0}));
    // Ends the test if no report was stored, since the next line reads through the optional.
    ASSERT_TRUE(ports[1].icmp.has_value());
    EXPECT_EQ(ports[1].icmp->code, 13);
    // The walk's counters alone, 4 lost and none refused, would read dropped; the refusal found by
    // the confirmation turns the verdict into rejected.
    EXPECT_EQ(classify_port(ports[1]), Verdict::Rejected);
    // A port that was not asked keeps its default outcome, so recording touches only the ports the
    // machine was given.
    EXPECT_EQ(ports[0].confirm, ConfirmOutcome{});
}

}  // namespace
}  // namespace brindel
