// The walk alone: a WalkerSession driven by tables of event sequences, with a
// fake clock and a fake driver, so that orders of events that sockets make
// rare (a reply with its deadline, a send that completes after its reply, a
// late loop) are tested exactly and on every run.

#include "walker/walker_session.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "wire/protocol.hpp"

namespace brindel {

// Found by argument lookup, so in the namespace of FlowOutcomes.
void PrintTo(const FlowOutcomes& f, std::ostream* os) {
    *os << fmt::format("{{attempted {}, answered {}, unanswered repeatedly {}, silent tracers {}}}", f.attempted,
                       f.answered, f.unanswered_repeatedly, f.silent_tracers);
}

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;

constexpr std::uint64_t key = 0x5e55;
constexpr std::uint16_t low = 7001;
constexpr auto timeout = 1000ms;

// What a test does next. `value` is milliseconds, a seq, an errno or a coin, as the step says.
struct Step {
    enum Op {
        Advance,        // the clock moves on by `value` ms and the loop expires its deadlines
        Late,           // the clock moves on by `value` ms before the loop looks at its deadlines
        Expire,         // the loop looks at its deadlines
        Reply,          // the reply to the outstanding tracer arrives
        ReplyTo,        // the reply to tracer `value` arrives
        Coin,           // random() gives `value` from now on
        FailSends,      // sends fail with errno `value` from now on (0: they succeed)
        FailNextSend,   // the next send fails with errno `value`, as one does when a report is pending
        QueueReport,    // an ICMP report for tracer `value` waits in the queue, told of by nothing yet
        HoldSends,      // sends complete only at CompleteSend
        CompleteSend,   // the held send completes, failed with errno `value` when it is not 0
        Report,         // an ICMP port unreachable for tracer `value` is queued, and a receive tells of it
        ShortReport,    // one that quotes `value` bytes of the outstanding tracer, sent to its target
        ShortReportElsewhere,  // one that quotes as much of it, but sent to another port
        ReceiveError,   // a receive fails with errno `value`
        Drops,          // a receive brings the socket's drop count `value`
        FinalDrops,     // the socket's drop count, read when the session ends, is `value`
        Stop,           // the session is told to stop
        PlanStop,       // the plan begins stopping
        Start,          // the session starts: steps before it set the scene (at the first step without one)
    };
    Op op;
    std::int64_t value = 0;
};

// A tracer as the driver was asked to send it.
struct Sent {
    std::uint64_t seq;
    std::uint16_t port;
    std::int64_t at_ms;  // from the session's start
};

// The driver: carries out what the session asks, on a clock of its own.
class FakeDriver final : public SessionIo, public DeadlineWaiter {
public:
    FakeDriver(std::shared_ptr<WalkPlan> plan, std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> walks)
        : session(*this, deadline, std::move(plan), 0, std::move(counters), std::move(walks), 1) {}

    void send(std::span<const std::byte> datagram, const udp::endpoint& target) override {
        const DecodeResult d = decode(datagram.data(), datagram.size());
        // The payload is the session's own random value; replies carry it back.
        payload = d.value().payload;
        sent.push_back({d.value().seq, target.port(), ms_since_start()});
        std::copy(datagram.begin(), datagram.end(), last_tracer.begin());
        if (hold_sends) {
            held = true;
            return;
        }
        const int error = next_send_error != 0 ? next_send_error : send_error;
        next_send_error = 0;
        session.on_sent(error);
    }
    bool take_report(std::span<std::byte> into, QueuedError& out) override {
        if (reports.empty()) return false;
        const Queued q = reports.front();
        reports.pop_front();
        out = QueuedError{};
        if (q.quoted == datagram_size) {
            const auto bytes = encode_tracer(q.seq);
            std::copy(bytes.begin(), bytes.end(), into.begin());
        } else {
            std::copy(last_tracer.begin(), last_tracer.begin() + static_cast<long>(q.quoted), into.begin());
        }
        auto& to = reinterpret_cast<sockaddr_in&>(out.destination);
        to.sin_family = AF_INET;
        to.sin_port = htons(q.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        out.type = 3;
        out.code = 3;
        out.error = ECONNREFUSED;
        auto& offender = reinterpret_cast<sockaddr_in&>(out.offender);
        offender.sin_family = AF_INET;
        offender.sin_addr.s_addr = htonl(0xc0000201);  // 192.0.2.1
        out.payload_size = q.quoted;
        return true;
    }
    bool read_drops(std::uint32_t& drops) override {
        drops = final_drops;
        return final_drops != 0;
    }
    void close() override { closed = true; }
    Clock::time_point now() override { return clock; }
    std::uint64_t random() override { return coin; }
    void on_deadline() override { session.on_deadline(); }

    std::array<std::byte, datagram_size> encode_tracer(std::uint64_t seq) const {
        std::array<std::byte, datagram_size> b{};
        encode(ProbeDatagram{seq, key, payload, low, static_cast<std::uint16_t>(low + 2)}, b);
        return b;
    }
    std::int64_t ms_since_start() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock - start).count();
    }

    Clock::time_point start = Clock::time_point{} + 24h;
    Clock::time_point clock = start;
    std::uint64_t coin = 0;
    int send_error = 0;
    int next_send_error = 0;
    std::uint32_t final_drops = 0;
    std::array<std::byte, datagram_size> last_tracer{};
    bool hold_sends = false;
    bool held = false;
    bool closed = false;
    std::uint64_t payload = 0;
    // A queued ICMP report: the tracer it quotes, how much of it, and where it went.
    struct Queued {
        std::uint64_t seq;
        std::size_t quoted;
        std::uint16_t port;
    };
    std::deque<Queued> reports;
    std::vector<Sent> sent;
    LoopDeadlines lists;
    DeadlineLink deadline{*this};
    WalkerSession session;
};

struct Counts {
    std::uint64_t sent, rcvd, lost, send_error, recv_error, icmp;
    friend bool operator==(const Counts&, const Counts&) = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
    *os << fmt::format("{{sent {}, rcvd {}, lost {}, send_error {}, recv_error {}, icmp {}}}", c.sent, c.rcvd,
                       c.lost, c.send_error, c.recv_error, c.icmp);
}

void PrintTo(const Sent& s, std::ostream* os) { *os << fmt::format("{{seq {}, port {}, at {}ms}}", s.seq, s.port, s.at_ms); }
bool operator==(const Sent& a, const Sent& b) { return a.seq == b.seq && a.port == b.port && a.at_ms == b.at_ms; }

// A run of the steps: what was counted, what was sent and whether the session ended.
struct Outcome {
    Counts counts;
    std::vector<Sent> sent;
    bool closed;
    std::uint64_t local_drops;
    std::uint64_t short_quotes;
    std::vector<FlowOutcomes> flows;  // by port
    std::vector<WalkResult> walks;  // what the session reported, in order
};

Outcome run(const std::vector<Step>& steps, Clock::duration pace = Clock::duration::zero(), std::uint16_t ports = 3,
            ClientMode mode = ClientMode::Parallel) {
    auto plan = make_walk_plan(boost::asio::ip::address_v4::loopback(),
                               WalkPorts::untranslated({low, static_cast<std::uint16_t>(low + ports - 1)}), key, mode,
                               timeout, pace, 1);
    auto counters = std::make_shared<WalkerCounters>();
    auto channel = make_channel<WalkResult>(4);
    FakeDriver driver(plan, counters, channel.first);
    const auto expire = [&] { driver.lists.expire(driver.clock); };
    const auto reply = [&](std::uint64_t seq) {
        const auto bytes = driver.encode_tracer(seq);
        const udp::endpoint from(boost::asio::ip::address_v4::loopback(), driver.sent.back().port);
        driver.session.on_datagram(bytes, from.data(), static_cast<socklen_t>(from.size()), driver.clock);
    };
    bool started = false;
    const bool set_scene = std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.op == Step::Start; });
    if (!set_scene) {
        driver.session.start(-1, AF_INET, driver.lists);
        started = true;
    }
    for (const Step& s : steps) {
        switch (s.op) {
            case Step::Start:
                if (!started) driver.session.start(-1, AF_INET, driver.lists);
                started = true;
                break;
            case Step::Advance: driver.clock += std::chrono::milliseconds(s.value); expire(); break;
            case Step::Late: driver.clock += std::chrono::milliseconds(s.value); break;
            case Step::Expire: expire(); break;
            case Step::Reply: reply(driver.sent.back().seq); break;
            case Step::ReplyTo: reply(static_cast<std::uint64_t>(s.value)); break;
            case Step::Coin: driver.coin = static_cast<std::uint64_t>(s.value); break;
            case Step::FailSends: driver.send_error = static_cast<int>(s.value); break;
            case Step::FailNextSend: driver.next_send_error = static_cast<int>(s.value); break;
            case Step::QueueReport:
                driver.reports.push_back({static_cast<std::uint64_t>(s.value), datagram_size, 9});
                break;
            case Step::HoldSends: driver.hold_sends = true; break;
            case Step::CompleteSend:
                driver.hold_sends = false;
                driver.held = false;
                driver.session.on_sent(s.value != 0 ? static_cast<int>(s.value) : driver.send_error);
                break;
            case Step::Report:
                driver.reports.push_back({static_cast<std::uint64_t>(s.value), datagram_size, driver.sent.back().port});
                driver.session.on_receive_error(ECONNREFUSED);
                break;
            case Step::ShortReport:
            case Step::ShortReportElsewhere: {
                const std::uint16_t to = driver.sent.back().port;
                const auto other = static_cast<std::uint16_t>(to == low ? low + 1 : low);
                driver.reports.push_back({driver.sent.back().seq, static_cast<std::size_t>(s.value),
                                          s.op == Step::ShortReport ? to : other});
                driver.session.on_receive_error(ECONNREFUSED);
                break;
            }
            case Step::ReceiveError: driver.session.on_receive_error(static_cast<int>(s.value)); break;
            case Step::Drops: driver.session.on_drops(static_cast<std::uint32_t>(s.value)); break;
            case Step::FinalDrops: driver.final_drops = static_cast<std::uint32_t>(s.value); break;
            case Step::Stop: driver.session.stop(); break;
            case Step::PlanStop: plan->stopping = true; break;
        }
    }
    const WalkerReport r = counters->load();
    std::vector<const PortTable*> tables;
    for (const auto& t : plan->tables) tables.push_back(t.get());
    std::vector<FlowOutcomes> flows;
    // Held in a local: a range-for over a member of the temporary would outlive it.
    const Result<PortResults> merged = merge_ports(tables);
    for (const PortResult& p : merged.value().ports) flows.push_back(p.flows);
    std::vector<WalkResult> walks;
    while (auto w = channel.second.try_receive()) walks.push_back(std::move(*w));
    return {{r.pkts_sent, r.pkts_rcvd, r.pkts_lost, r.send_error, r.recv_error, r.icmp_unreachable},
            driver.sent,
            driver.closed,
            r.local_drops,
            plan->results_of(0).short_quotes.load(),
            std::move(flows),
            std::move(walks)};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    Counts counts;
    std::vector<Sent> sent;
    bool closed = false;
};

void check(const std::vector<Case>& cases, Clock::duration pace = Clock::duration::zero()) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.steps, pace);
        EXPECT_EQ(o.counts, c.counts);
        EXPECT_EQ(o.sent, c.sent);
        EXPECT_EQ(o.closed, c.closed);
    }
}

// A flow is attempted once and answered once, however many tracers it sends;
// its silence counts against the port only once it has lasted through
// repeated_flow_tries tracers, ending the session being when it is counted.
TEST(walker_session_machine, flows_are_counted_once_per_session_and_port) {
    using S = Step;
    static_assert(repeated_flow_tries == 3);
    const Step lose{S::Advance, 1000};
    const Step answer{S::Reply};
    struct FlowCase {
        const char* name;
        std::vector<Step> steps;
        std::vector<FlowOutcomes> flows;
    };
    const std::vector<FlowCase> cases = {
        {"one walk: every port attempted, the silent one not yet counted",
         {answer, lose, lose, {S::Stop}, answer},
         {{1, 1, 0, 0}, {1, 0, 0, 1}, {1, 0, 0, 1}}},
        {"three walks: the port that never answered is counted, with its three tracers",
         {answer, lose, answer, answer, lose, answer, answer, lose, answer, {S::Stop}, answer},
         {{1, 1, 0, 0}, {1, 0, 1, 3}, {1, 1, 0, 0}}},
        {"a flow answered in its second walk is answered",
         {answer, lose, answer, answer, answer, answer, answer, lose, answer, {S::Stop}, answer},
         {{1, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}}},
        {"a third try counts where the third walk reached, not beyond",
         {lose, answer, lose, lose, answer, lose, lose, {S::Stop}, answer},
         {{1, 0, 1, 3}, {1, 1, 0, 0}, {1, 0, 0, 2}}},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.steps);
        EXPECT_TRUE(o.closed);
        EXPECT_EQ(o.flows, c.flows);
    }
}

// A flow counts in the capacity step that started its session, wherever its
// first tracer and its answer fall: a step that has moved on gets none of
// the answers of an earlier step's flows.
TEST(walker_session_machine, flows_count_in_the_step_that_started_their_session) {
    auto plan = make_walk_plan(boost::asio::ip::address_v4::loopback(),
                               WalkPorts::untranslated({low, static_cast<std::uint16_t>(low + 1)}), key,
                               ClientMode::Parallel, timeout, Clock::duration::zero(), 1);
    plan->step = 3;
    auto channel = make_channel<WalkResult>(4);
    FakeDriver driver(plan, std::make_shared<WalkerCounters>(), channel.first);
    driver.session.start(-1, AF_INET, driver.lists);
    // The search moves on to step 4 before the first reply comes.
    plan->step = 4;
    const auto reply = [&] {
        const auto bytes = driver.encode_tracer(driver.sent.back().seq);
        const udp::endpoint from(boost::asio::ip::address_v4::loopback(), driver.sent.back().port);
        driver.session.on_datagram(bytes, from.data(), static_cast<socklen_t>(from.size()), driver.clock);
    };
    reply();
    // The second port's first tracer goes unanswered; its second walk answers it.
    driver.clock += timeout;
    driver.lists.expire(driver.clock);
    reply();
    reply();
    const StepFlowCounts& counts = plan->results_of(0).step_flows;
    EXPECT_EQ(counts.attempted[3].load(), 2u);
    EXPECT_EQ(counts.answered[3].load(), 2u);
    EXPECT_EQ(counts.attempted[4].load(), 0u);
    EXPECT_EQ(counts.answered[4].load(), 0u);
    driver.session.stop();
    reply();
}

TEST(walker_session_machine, replies_deadlines_and_their_ties) {
    using S = Step;
    check({
        {"a reply settles the tracer and the next goes at once",
         {{S::Reply}, {S::Reply}},
         {3, 2, 0, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 0}, {3, 7003, 0}}},
        {"the deadline loses the tracer and the walk goes on",
         {{S::Advance, 999}, {S::Advance, 1}},
         {2, 0, 1, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}}},
        {"a late reply after its deadline counts for nothing",
         {{S::Advance, 1000}, {S::ReplyTo, 1}},
         {2, 0, 1, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}}},
        {"a reply and its deadline together: the coin's 1 loses it",
         {{S::Coin, 1}, {S::Late, 1000}, {S::Reply}, {S::Expire}},
         {2, 0, 1, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}}},
        {"a reply and its deadline together: the coin's 0 takes it",
         {{S::Coin, 2}, {S::Late, 1000}, {S::Reply}, {S::Expire}},
         {2, 1, 0, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}}},
        {"a reply just before the deadline is taken whatever the coin",
         {{S::Coin, 1}, {S::Late, 999}, {S::Reply}},
         {2, 1, 0, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 999}}},
        {"a reply to an older tracer keeps the wait going",
         {{S::Advance, 1000}, {S::ReplyTo, 1}, {S::Reply}},
         {3, 1, 1, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}, {3, 7003, 1000}}},
    });
}

TEST(walker_session_machine, icmp_reports_and_receive_errors) {
    using S = Step;
    check({
        {"a report for the outstanding tracer settles it as refused",
         {{S::Report, 1}},
         {2, 0, 0, 0, 0, 1},
         {{1, 7001, 0}, {2, 7002, 0}}},
        {"a report for an older tracer is logged only",
         {{S::Advance, 1000}, {S::Report, 1}, {S::Reply}},
         {3, 1, 1, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}, {3, 7003, 1000}}},
        {"a report that comes after its tracer's deadline counts for nothing",
         {{S::Advance, 1000}, {S::Advance, 1000}, {S::Report, 1}},
         {3, 0, 2, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}, {3, 7003, 2000}}},
        {"a short quote sent to the tracer's target settles it as refused",
         {{S::ShortReport, 0}},
         {2, 0, 0, 0, 0, 1},
         {{1, 7001, 0}, {2, 7002, 0}}},
        {"a short quote of its first 8 bytes settles it too",
         {{S::ShortReport, 8}},
         {2, 0, 0, 0, 0, 1},
         {{1, 7001, 0}, {2, 7002, 0}}},
        {"a short quote of a datagram sent elsewhere is not the tracer's",
         {{S::ShortReportElsewhere, 0}, {S::Reply}},
         {2, 1, 0, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 0}}},
        {"a receive error loses the outstanding tracer",
         {{S::ReceiveError, ENOBUFS}},
         {2, 0, 1, 0, 1, 0},
         {{1, 7001, 0}, {2, 7002, 0}}},
    });
}

TEST(walker_session_machine, failed_and_slow_sends) {
    using S = Step;
    check({
        {"a failed send counts as sent and waits out its deadline, taking no reply meanwhile",
         {{S::FailSends, EINVAL}, {S::Start}, {S::Reply}, {S::FailSends, 0}, {S::Advance, 999}, {S::Advance, 1}},
         {2, 0, 0, 1, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}}},
        {"an unreachable send is tried once more, then counts as refused and waits out its deadline",
         {{S::FailSends, EHOSTUNREACH}, {S::Start}, {S::FailSends, 0}, {S::Advance, 1000}},
         {2, 0, 0, 0, 0, 1},
         {{1, 7001, 0}, {1, 7001, 0}, {2, 7002, 1000}}},
        {"a port's refusal on send is always an earlier datagram's: tried again, at last a failed send",
         {{S::FailSends, ECONNREFUSED}, {S::Start}, {S::FailSends, 0}, {S::Advance, 1000}},
         {2, 0, 0, 1, 0, 0},
         {{1, 7001, 0}, {1, 7001, 0}, {1, 7001, 0}, {1, 7001, 0}, {1, 7001, 0}, {1, 7001, 0}, {1, 7001, 0},
          {1, 7001, 0}, {1, 7001, 0}, {2, 7002, 1000}}},
        {"a send failed by an error whose report was lost goes on the second try",
         {{S::FailNextSend, ECONNREFUSED}, {S::Start}, {S::Reply}},
         {2, 1, 0, 0, 0, 0},
         {{1, 7001, 0}, {1, 7001, 0}, {2, 7002, 0}}},
        {"a second failure with no report since is the tracer's own",
         {{S::QueueReport, 7}, {S::FailSends, EHOSTUNREACH}, {S::Start}},
         {1, 0, 0, 0, 0, 1},
         {{1, 7001, 0}, {1, 7001, 0}}},
        {"a send failed by a pending report is sent again and not charged",
         {{S::QueueReport, 7}, {S::FailNextSend, ECONNREFUSED}, {S::Start}, {S::Reply}},
         {2, 1, 0, 0, 0, 0},
         {{1, 7001, 0}, {1, 7001, 0}, {2, 7002, 0}}},
        {"a send failed by a report that a receive took while it was on its way is sent again",
         {{S::HoldSends}, {S::Start}, {S::Report, 9}, {S::CompleteSend, ECONNREFUSED}, {S::Reply}},
         {2, 1, 0, 0, 0, 0},
         {{1, 7001, 0}, {1, 7001, 0}, {2, 7002, 0}}},

        {"a send that fails for another reason is not sent again",
         {{S::FailNextSend, EINVAL}, {S::Start}, {S::Advance, 1000}},
         {2, 0, 0, 1, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}}},
        {"a reply before its send completes: the next tracer waits for the send, and goes to the next port",
         {{S::HoldSends}, {S::Start}, {S::Reply}, {S::CompleteSend}},
         {2, 1, 0, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 0}}},
        {"a deadline before the send completes loses the tracer once it has",
         {{S::HoldSends}, {S::Start}, {S::Advance, 1000}, {S::CompleteSend}},
         {2, 0, 1, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}}},
        {"a send that fails after its deadline moves straight on",
         {{S::HoldSends}, {S::Start}, {S::FailSends, EINVAL}, {S::Advance, 1000}, {S::CompleteSend}},
         {2, 0, 0, 2, 0, 0},
         {{1, 7001, 0}, {2, 7002, 1000}}},
    });
}

TEST(walker_session_machine, stop_settles_the_outstanding_tracer_first) {
    using S = Step;
    check({
        {"stop while waiting: the reply still counts, then the session ends",
         {{S::Stop}, {S::Reply}},
         {1, 1, 0, 0, 0, 0},
         {{1, 7001, 0}},
         true},
        {"stop while waiting: the deadline still loses it, then the session ends",
         {{S::Stop}, {S::Advance, 1000}},
         {1, 0, 1, 0, 0, 0},
         {{1, 7001, 0}},
         true},
        {"a plan that stops is read between tracers",
         {{S::Reply}, {S::PlanStop}, {S::Reply}},
         {2, 2, 0, 0, 0, 0},
         {{1, 7001, 0}, {2, 7002, 0}},
         true},
        {"stop while a failed send lingers ends the session at its deadline",
         {{S::FailSends, EINVAL}, {S::Start}, {S::Stop}, {S::Advance, 1000}},
         {1, 0, 0, 1, 0, 0},
         {{1, 7001, 0}},
         true},
    });
}

TEST(walker_session_machine, paced_tracers_keep_to_a_grid_that_a_late_loop_restarts) {
    using S = Step;
    // Coin 0: the first tracer is due at once.
    check(
        {
            {"on the grid",
             {{S::Reply}, {S::Advance, 100}, {S::Reply}, {S::Advance, 100}},
             {3, 2, 0, 0, 0, 0},
             {{1, 7001, 0}, {2, 7002, 100}, {3, 7003, 200}}},
            {"a late loop sends the due tracer late, the next at once, and the grid starts anew",
             {{S::Reply}, {S::Late, 450}, {S::Expire}, {S::Reply}, {S::Reply}, {S::Advance, 100}},
             {4, 3, 0, 0, 0, 0},
             {{1, 7001, 0}, {2, 7002, 450}, {3, 7003, 450}, {4, 7001, 550}}},
            {"a stop ends a pause at once",
             {{S::Reply}, {S::Stop}},
             {1, 1, 0, 0, 0, 0},
             {{1, 7001, 0}},
             true},
        },
        100ms);
}

// What a Safe session's walk report says of the ports, elapsed time aside.
struct Reported {
    std::uint64_t drops;
    std::vector<std::uint16_t> lost, unanswered, blocked;
    friend bool operator==(const Reported&, const Reported&) = default;
};

void PrintTo(const Reported& r, std::ostream* os) {
    *os << fmt::format("{{drops {}, lost {}, unanswered {}, blocked {}}}", r.drops, fmt::join(r.lost, ","),
                       fmt::join(r.unanswered, ","), fmt::join(r.blocked, ","));
}

// A Safe session counts as drops only the losses on ports that answered in
// its walk before, and reports the ports that answered nothing walk after
// walk, lost or refused, as blocked; it reports up to its first walk without
// drops.
TEST(walker_session_machine, safe_walks_report_their_drops_and_the_ports_that_answered_nothing) {
    using S = Step;
    struct SafeCase {
        const char* name;
        std::vector<Step> steps;
        std::vector<Reported> walks;
    };
    const SafeCase cases[] = {
        {"a loss is a drop in the first walk; lost again, the port is blocked and the walk clean",
         {{S::Reply}, {S::Advance, 1000}, {S::Reply}, {S::Reply}, {S::Advance, 1000}, {S::Reply}},
         {{1, {7002}, {7002}, {}}, {0, {7002}, {7002}, {7002}}}},
        {"a loss on a port that answered in the walk before is a drop",
         {{S::Advance, 1000}, {S::Reply}, {S::Reply}, {S::Reply}, {S::Advance, 1000}, {S::Reply}, {S::Reply},
          {S::Reply}, {S::Reply}},
         {{1, {7001}, {7001}, {}}, {1, {7002}, {7002}, {}}, {0, {}, {}, {}}}},
        {"refused in one walk and lost in the next (its ICMP rate-limited), a port answers nothing: no drop",
         {{S::Advance, 1000}, {S::Report, 2}, {S::Reply}, {S::Reply}, {S::Advance, 1000}, {S::Reply}},
         {{1, {7001}, {7001, 7002}, {}}, {0, {7002}, {7002}, {7002}}}},
        {"a refusal alone is no loss",
         {{S::Reply}, {S::Report, 2}, {S::Reply}, {S::Reply}},
         {{0, {}, {7002}, {}}}},
    };
    for (const SafeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.steps, Clock::duration::zero(), 3, ClientMode::Safe);
        std::vector<Reported> walks;
        for (const WalkResult& r : o.walks) {
            const Walk& w = std::get<Walk>(r);
            EXPECT_EQ(w.session, 1u);
            walks.push_back({w.drops, w.lost_ports, w.unanswered_ports, w.blocked_ports});
        }
        EXPECT_EQ(walks, c.walks);
    }
}

// Behind a port translation a session sends to the target's ports, puts the
// bouncer's range into its tracers as ever, and records and reports by the
// ports it walked, which are the ones the user gave.
TEST(walker_session_machine, a_translated_walk_names_the_target_ports_and_sends_the_bouncers_range) {
    constexpr std::uint16_t target_low = 9001;
    auto plan = make_walk_plan(boost::asio::ip::address_v4::loopback(),
                               WalkPorts{{low, static_cast<std::uint16_t>(low + 2)}, target_low}, key,
                               ClientMode::Safe, timeout, Clock::duration::zero(), 1);
    auto counters = std::make_shared<WalkerCounters>();
    auto channel = make_channel<WalkResult>(4);
    FakeDriver driver(plan, counters, channel.first);
    driver.session.start(-1, AF_INET, driver.lists);
    const DecodeResult tracer = decode(driver.last_tracer.data(), driver.last_tracer.size());
    ASSERT_TRUE(tracer.ok());
    EXPECT_EQ(tracer.value().low, low);
    EXPECT_EQ(tracer.value().high, low + 2);

    // 9001 answers; 9002 and 9003 lose their tracers.
    const auto bytes = driver.encode_tracer(1);
    const udp::endpoint from(boost::asio::ip::address_v4::loopback(), target_low);
    driver.session.on_datagram(bytes, from.data(), static_cast<socklen_t>(from.size()), driver.clock);
    driver.clock += timeout;
    driver.lists.expire(driver.clock);
    driver.clock += timeout;
    driver.lists.expire(driver.clock);
    EXPECT_EQ(driver.sent, (std::vector<Sent>{{1, 9001, 0}, {2, 9002, 0}, {3, 9003, 1000}, {4, 9001, 2000}}));

    const std::optional<WalkResult> walk = channel.second.try_receive();
    ASSERT_TRUE(walk.has_value());
    ASSERT_TRUE(std::holds_alternative<Walk>(*walk));
    EXPECT_EQ(std::get<Walk>(*walk).lost_ports, (std::vector<std::uint16_t>{9002, 9003}));
    EXPECT_EQ(std::get<Walk>(*walk).drops, 2u);

    const PortTable* table = plan->tables.front().get();
    const Result<PortResults> merged = merge_ports(std::span<const PortTable* const>(&table, 1));
    ASSERT_TRUE(merged.ok());
    ASSERT_EQ(merged.value().ports.size(), 3u);
    EXPECT_EQ(merged.value().ports[0].port, 9001);
    EXPECT_EQ(merged.value().ports[0].all.rcvd, 1u);
    EXPECT_EQ(merged.value().ports[2].port, 9003);
    EXPECT_EQ(merged.value().ports[2].all.lost, 1u);
}

TEST(walker_session_machine, short_quotes_are_counted_apart) {
    EXPECT_EQ(run({{Step::ShortReport, 0}, {Step::Report, 2}, {Step::ShortReport, 8}}).short_quotes, 2u);
    EXPECT_EQ(run({{Step::Report, 1}}).short_quotes, 0u);
}

TEST(walker_session_machine, local_drops_count_what_is_new_in_the_sockets_count) {
    EXPECT_EQ(run({{Step::Drops, 5}, {Step::Drops, 5}, {Step::Drops, 7}}).local_drops, 7u);
    // Drops after the last datagram come with none: the count is read at the end.
    EXPECT_EQ(run({{Step::Drops, 5}, {Step::FinalDrops, 9}, {Step::PlanStop}, {Step::Reply}}).local_drops, 9u);
}

// A walk with its driver at hand, for the tests that look at one tracer at a
// time: replies come from the port each tracer went to.
struct Walking {
    explicit Walking(bool adaptive, std::uint16_t ports = 3)
        : plan(make_walk_plan(boost::asio::ip::address_v4::loopback(),
                              WalkPorts::untranslated({low, static_cast<std::uint16_t>(low + ports - 1)}), key,
                              ClientMode::Parallel, timeout, Clock::duration::zero(), 1)),
          counters(std::make_shared<WalkerCounters>()),
          channel(make_channel<WalkResult>(4)) {
        if (adaptive) {
            plan->adaptive = AdaptiveBounds{20ms, 1000ms, 4};
            plan->late_window = 1000ms;
        }
        driver = std::make_unique<FakeDriver>(plan, counters, channel.first);
        driver->session.start(-1, AF_INET, driver->lists);
    }
    void advance(std::chrono::microseconds d) {
        driver->clock += d;
        driver->lists.expire(driver->clock);
    }
    void reply_to(std::uint64_t seq) {
        const auto it = std::find_if(driver->sent.begin(), driver->sent.end(), [&](const Sent& s) { return s.seq == seq; });
        const udp::endpoint from(boost::asio::ip::address_v4::loopback(), it->port);
        const auto bytes = driver->encode_tracer(seq);
        driver->session.on_datagram(bytes, from.data(), static_cast<socklen_t>(from.size()), driver->clock);
    }
    std::uint64_t late_of(std::size_t index) const {
        const PortTable* table = plan->tables.front().get();
        return merge_ports(std::span<const PortTable* const>(&table, 1)).value().ports[index].late;
    }

    std::shared_ptr<WalkPlan> plan;
    std::shared_ptr<WalkerCounters> counters;
    std::pair<Sender<WalkResult>, Receiver<WalkResult>> channel;
    std::unique_ptr<FakeDriver> driver;
};

// A reply to a lost tracer within the late window is counted late, once, and
// the tracer stays lost, so that sent = received + lost still holds.
TEST(walker_session_machine, a_reply_after_its_deadline_counts_as_late) {
    struct LateCase {
        const char* name;
        std::vector<std::int64_t> steps;  // > 0: advance so many ms; -n: the reply to tracer n arrives
        std::uint64_t late;
        std::uint64_t rcvd;
        std::uint64_t lost;
    };
    const LateCase cases[] = {
        {"a reply 1 ms after its deadline", {1000, 1, -1}, 1, 0, 1},
        {"the same reply twice counts once", {1000, 1, -1, -1}, 1, 0, 1},
        {"a reply at the end of the window (twice the fixed deadline)", {1000, 1000, -1}, 1, 0, 2},
        {"a reply past the window counts for nothing", {1000, 1000, 1, -1}, 0, 0, 2},
        {"late replies to two lost tracers", {1000, 1000, -1, -2}, 2, 0, 2},
        {"a reply to the outstanding tracer is no late one", {1000, -2}, 0, 1, 1},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Walking w(false);
        for (const std::int64_t step : c.steps) {
            if (step > 0) w.advance(std::chrono::milliseconds(step));
            else w.reply_to(static_cast<std::uint64_t>(-step));
        }
        const WalkerReport r = w.counters->load();
        EXPECT_EQ(r.late, c.late);
        EXPECT_EQ(r.pkts_rcvd, c.rcvd);
        EXPECT_EQ(r.pkts_lost, c.lost);
        EXPECT_EQ(w.late_of(0) + w.late_of(1), c.late);
    }
}

// With --timeout auto a session waits the ceiling for its first reply, then
// the smoothed round trip plus four times its variation, in steps of 5/4 from
// the floor; a late reply widens the deadline again.
TEST(walker_session_machine, an_adaptive_deadline_follows_the_round_trips_on_the_fake_clock) {
    Walking w(true, 4);
    FakeDriver& d = *w.driver;
    // The first tracer would wait the ceiling; its reply after 10 ms sets the
    // smoothed round trip to 10 ms and the variation to 5 ms: 30 ms, up to
    // the step of 31.25 ms.
    w.advance(10ms);
    w.reply_to(1);
    ASSERT_EQ(d.sent.size(), 2u);
    w.advance(31ms);
    EXPECT_EQ(d.sent.size(), 2u);
    w.advance(1ms);
    ASSERT_EQ(d.sent.size(), 3u) << "tracer 2 lost at 41.25 ms";
    // Its reply comes 37 ms after its send: late, and a round trip all the same.
    w.advance(5ms);
    w.reply_to(2);
    EXPECT_EQ(w.counters->load().late, 1u);
    w.reply_to(3);
    ASSERT_EQ(d.sent.size(), 4u);
    // Fast replies shrink the deadline towards 20 ms.
    for (int i = 0; i < 40; ++i) {
        w.advance(std::chrono::microseconds(100));
        w.reply_to(d.sent.back().seq);
    }
    const std::size_t before = d.sent.size();
    const Clock::time_point sent = d.clock;
    // Now a silent port costs the floor: 20 ms, not the ceiling.
    w.advance(19ms);
    EXPECT_EQ(d.sent.size(), before);
    w.advance(1ms);
    EXPECT_EQ(d.sent.size(), before + 1);
    EXPECT_EQ(d.clock - sent, 20ms);
    const WalkerReport r = w.counters->load();
    EXPECT_EQ(r.pkts_sent, r.pkts_rcvd + r.pkts_lost + 1);  // the outstanding tracer
}

}  // namespace
}  // namespace brindel
