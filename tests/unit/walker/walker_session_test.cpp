#include "walker/walker_session.hpp"

#include "engine/engine.hpp"

#include <array>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <netinet/in.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_bouncer.hpp"
#include "log/log.hpp"
#include "log_capture.hpp"
#include "wire/protocol.hpp"
#include "wire/socket_utils.hpp"
#include "raw_packets.hpp"
#include "test_engine.hpp"
#include "waiting.hpp"

namespace brindel {

void PrintTo(const WalkerReport& r, std::ostream* os) {
    *os << fmt::format("{{sent {}, rcvd {}, lost {}, send_error {}, recv_error {}, icmp_unreachable {}}}",
                       r.pkts_sent, r.pkts_rcvd, r.pkts_lost, r.send_error, r.recv_error, r.icmp_unreachable);
}

namespace {

using namespace std::chrono_literals;
using namespace brindel::test;
using boost::asio::ip::udp;
using boost::system::error_code;

[[maybe_unused]] const auto* const capture =
    ::testing::AddGlobalTestEnvironment(new CaptureLogs("warn,brindel::walker=trace"));

std::string walker_line(std::string_view level, std::string_view message) {
    return logged(level, log::target::walker, message);
}

// How long a test session waits for each reply.
constexpr auto reply_timeout = 200ms;

// The first port of the range a test session puts into its tracers (the fake
// bouncers answer with another range).
constexpr std::uint16_t session_low = 1;

// A plan for `targets` targets, made as the controller makes it but with a
// range of as many ports from session_low; the test puts its own targets
// (the fake bouncer's ports) in place of the range's before the session starts.
std::shared_ptr<WalkPlan> make_plan(std::uint64_t key, ClientMode mode, std::uint16_t targets = 1,
                                    Clock::duration timeout = reply_timeout) {
    return make_walk_plan(boost::asio::ip::address_v4::loopback(),
                          WalkPorts::untranslated({session_low, static_cast<std::uint16_t>(session_low + targets - 1)}),
                          key, mode, timeout, Clock::duration::zero(), engine().loops());
}

// What a script answers to the request at which the test is done: it stops
// the run first and then answers, so that the session has seen the stop by
// the time it has its reply, and ends after this very tracer.
std::vector<Answer> stop_and_reply(WalkPlan& plan, const Seen& s) {
    plan.stopping = true;
    return {reply_to(s.datagram)};
}

// One walker session on the runtime, started as the controller starts it.
class Session {
public:
    explicit Session(std::shared_ptr<WalkPlan> plan, std::size_t capacity = 8) : plan_(std::move(plan)) {
        auto made = engine().create_socket(udp::endpoint(boost::asio::ip::address_v4::any(), 0), std::nullopt,
                                           std::nullopt);
        if (!made) {
            ADD_FAILURE() << made.error();
            return;
        }
        auto channel = make_channel<WalkResult>(capacity);
        results_.emplace(std::move(channel.second));
        const SessionTask started =
            engine().start_session(next_engine_loop(), std::move(made.value()), plan_, counters_, channel.first);
        handle_ = started.task;
        id_ = started.id;
        started_ = true;
    }
    ~Session() { join(); }

    // Waits for the session to end, which it does once the plan is stopping,
    // and checks that it ended normally.
    void join() {
        if (!started_ || joined_) return;
        joined_ = true;
        const TaskOutcome outcome = wait_task(handle_);
        EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Finished) << outcome.description;
    }

    TaskId id() const { return id_; }
    WalkerReport counts() const { return counters_->load(); }

    std::vector<WalkResult> reports() {
        std::vector<WalkResult> out;
        while (auto r = results_->try_receive()) out.push_back(*r);
        return out;
    }

private:
    std::shared_ptr<WalkPlan> plan_;
    std::shared_ptr<WalkerCounters> counters_ = std::make_shared<WalkerCounters>();
    std::optional<Receiver<WalkResult>> results_;
    JoinHandle handle_;
    TaskId id_ = 0;
    bool started_ = false;
    bool joined_ = false;
};

// A report with the given counts, in the order of the record.
WalkerReport counts(std::uint64_t sent, std::uint64_t rcvd, std::uint64_t lost, std::uint64_t send_error = 0,
                    std::uint64_t recv_error = 0, std::uint64_t icmp_unreachable = 0) {
    WalkerReport r;
    r.pkts_sent = sent;
    r.pkts_rcvd = rcvd;
    r.pkts_lost = lost;
    r.send_error = send_error;
    r.recv_error = recv_error;
    r.icmp_unreachable = icmp_unreachable;
    return r;
}

// ---------------------------------------------------------------------------
// check_tracer and the send-error classification, without sockets

TEST(walker_session, check_tracer_checks_source_length_seq_key_payload_in_that_order) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = 0x1111;
    const std::uint64_t payload = 0x2222;
    const OutstandingTracer tracer{loopback(6001), 9, key, payload};
    const ProbeDatagram good{9, key, payload, 6001, 6003};

    udp::endpoint v6_target(boost::asio::ip::address_v6::loopback(), 6001);
    udp::endpoint v6_other_flow = v6_target;
    reinterpret_cast<sockaddr_in6*>(v6_other_flow.data())->sin6_flowinfo = htonl(5);
    const OutstandingTracer v6_tracer{v6_target, 9, key, payload};

    struct Case {
        const char* name;
        ReceiveOutcome received;
        const OutstandingTracer* tracer;
        TracerVerdict verdict;
        std::vector<std::string> lines;
    };
    const auto data = [](const ProbeDatagram& d, std::size_t size = datagram_size) { return bytes_of(d, size); };
    const auto with = [&](auto change) {
        ProbeDatagram d = good;
        change(d);
        return d;
    };
    // Buffers the cases point into.
    const auto good_bytes = data(good);
    const auto other_bytes = data(with([](ProbeDatagram& d) { d.low = 1; d.high = 2; }));
    const auto short_bytes = data(good, 20);
    const auto short_wrong_seq = data(with([](ProbeDatagram& d) { d.seq = 3; }), 31);
    const auto seq_bytes = data(with([](ProbeDatagram& d) { d.seq = 8; d.key = 0; d.payload = 0; }));
    const auto key_bytes = data(with([](ProbeDatagram& d) { d.key = 0x3333; d.payload = 0; }));
    const auto payload_bytes = data(with([](ProbeDatagram& d) { d.payload = 0x4444; }));
    std::vector<std::byte> reserved_bytes = good_bytes;
    reserved_bytes[29] = std::byte{0x7f};

    const auto error = [](boost::asio::error::basic_errors e) {
        return error_code(e, boost::system::system_category());
    };
    const std::span<const std::byte> none;

    const std::vector<Case> cases = {
        {"accepted", {{}, loopback(6001), good_bytes}, &tracer, TracerVerdict::Accepted, {}},
        {"another range and reserved bytes are not looked at", {{}, loopback(6001), other_bytes}, &tracer,
         TracerVerdict::Accepted, {}},
        {"reserved bytes set", {{}, loopback(6001), reserved_bytes}, &tracer, TracerVerdict::Accepted, {}},
        {"another port", {{}, loopback(6002), good_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {walker_line("TRACE", "Ignoring response from 127.0.0.1:6002")}},
        {"another address", {{}, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.2"), 6001), short_bytes},
         &tracer, TracerVerdict::KeepWaiting, {walker_line("TRACE", "Ignoring response from 127.0.0.2:6001")}},
        {"another family", {{}, v6_target, good_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {walker_line("TRACE", "Ignoring response from [::1]:6001")}},
        {"another IPv6 flow", {{}, v6_other_flow, good_bytes}, &v6_tracer, TracerVerdict::KeepWaiting,
         {walker_line("TRACE", "Ignoring response from [::1]:6001")}},
        {"same IPv6 source", {{}, v6_target, good_bytes}, &v6_tracer, TracerVerdict::Accepted, {}},
        {"short", {{}, loopback(6001), short_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {walker_line("DEBUG", "Error in check_tracer: buffer too small, expected at least 32 bytes")}},
        {"short before seq", {{}, loopback(6001), short_wrong_seq}, &tracer, TracerVerdict::KeepWaiting,
         {walker_line("DEBUG", "Error in check_tracer: buffer too small, expected at least 32 bytes")}},
        {"empty", {{}, loopback(6001), none}, &tracer, TracerVerdict::KeepWaiting,
         {walker_line("DEBUG", "Error in check_tracer: buffer too small, expected at least 32 bytes")}},
        {"seq before key and payload", {{}, loopback(6001), seq_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {walker_line("DEBUG", "Invalid seq, expected 9 got 8")}},
        {"key before payload", {{}, loopback(6001), key_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {walker_line("DEBUG", "Invalid key, got 13107")}},
        {"payload", {{}, loopback(6001), payload_bytes}, &tracer, TracerVerdict::KeepWaiting,
         {walker_line("DEBUG", "Invalid payload")}},
        {"connection refused", {error(boost::asio::error::connection_refused), {}, none}, &tracer,
         TracerVerdict::KeepWaiting, {walker_line("TRACE", "ICMP unreachable on recv: Connection refused")}},
        {"connection reset", {error(boost::asio::error::connection_reset), {}, none}, &tracer,
         TracerVerdict::KeepWaiting, {walker_line("TRACE", "ICMP unreachable on recv: Connection reset by peer")}},
        {"host unreachable", {error(boost::asio::error::host_unreachable), {}, none}, &tracer,
         TracerVerdict::KeepWaiting, {walker_line("TRACE", "Host unreachable on recv: No route to host")}},
        {"network unreachable", {error(boost::asio::error::network_unreachable), {}, none}, &tracer,
         TracerVerdict::KeepWaiting, {walker_line("TRACE", "Network unreachable on recv: Network is unreachable")}},
        {"other receive error", {error(boost::asio::error::no_buffer_space), {}, none}, &tracer,
         TracerVerdict::Failed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(check_tracer(c.received, *c.tracer), c.verdict);
        EXPECT_EQ(log.lines_of_this_thread(), c.lines);
    }
}

TEST(walker_session, a_failed_send_counts_as_sent_and_as_unreachable_or_send_error_by_kind) {
    LogCapture& log = LogCapture::get();
    struct Case {
        boost::asio::error::basic_errors error;
        std::string line;
        bool unreachable;
    };
    const Case cases[] = {
        {boost::asio::error::connection_refused,
         walker_line("DEBUG", "Walker 7 port unreachable on send: Connection refused"), true},
        {boost::asio::error::connection_reset,
         walker_line("DEBUG", "Walker 7 port unreachable on send: Connection reset by peer"), true},
        {boost::asio::error::host_unreachable,
         walker_line("DEBUG", "Walker 7 host unreachable on send: No route to host"), true},
        {boost::asio::error::network_unreachable,
         walker_line("DEBUG", "Walker 7 network unreachable on send: Network is unreachable"), true},
        {boost::asio::error::no_buffer_space,
         walker_line("ERROR", "Walker 7 send_to() error: No buffer space available"), false},
        {boost::asio::error::invalid_argument, walker_line("ERROR", "Walker 7 send_to() error: Invalid argument"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        WalkerCounters counters;
        EXPECT_EQ(detail::count_send_error(7, error_code(c.error, boost::system::system_category()), counters),
                  c.unreachable);
        WalkerReport expected;
        expected.pkts_sent = 1;
        (c.unreachable ? expected.icmp_unreachable : expected.send_error) = 1;
        EXPECT_EQ(counters.load(), expected);
        EXPECT_EQ(log.lines_of_this_thread(), std::vector<std::string>{c.line});
    }
}

// ---------------------------------------------------------------------------
// Walker sessions against a fake bouncer

TEST(walker_session, a_wrong_datagram_is_ignored_and_the_right_reply_after_it_accepted) {
    LogCapture& log = LogCapture::get();
    struct Case {
        const char* name;
        std::function<Answer(const ProbeDatagram&)> wrong;
        std::function<std::string(const FakeBouncer&)> line;
    };
    const std::vector<Case> cases = {
        {"wrong seq",
         [](const ProbeDatagram& r) {
             ProbeDatagram d = r;
             d.seq = 2;
             return Answer{bytes_of(d)};
         },
         [](const FakeBouncer&) { return walker_line("DEBUG", "Invalid seq, expected 1 got 2"); }},
        {"wrong key",
         [](const ProbeDatagram& r) {
             ProbeDatagram d = r;
             d.key = 77;
             return Answer{bytes_of(d)};
         },
         [](const FakeBouncer&) { return walker_line("DEBUG", "Invalid key, got 77"); }},
        {"wrong payload",
         [](const ProbeDatagram& r) {
             ProbeDatagram d = r;
             d.payload ^= 1;
             return Answer{bytes_of(d)};
         },
         [](const FakeBouncer&) { return walker_line("DEBUG", "Invalid payload"); }},
        {"short datagram", [](const ProbeDatagram& r) { return Answer{bytes_of(r, 20)}; },
         [](const FakeBouncer&) {
             return walker_line("DEBUG", "Error in check_tracer: buffer too small, expected at least 32 bytes");
         }},
        {"right reply from another port",
         [](const ProbeDatagram& r) {
             Answer a = reply_to(r);
             a.from_spare = true;
             return a;
         },
         [](const FakeBouncer& b) {
             return walker_line("TRACE", "Ignoring response from " + endpoint_text(loopback(b.spare_port())));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t key = fresh_key();
        auto plan = make_plan(key, ClientMode::Parallel);
        FakeBouncer bouncer(key, [&](const Seen& s) -> std::vector<Answer> {
            if (s.datagram.seq == 1) return {c.wrong(s.datagram), reply_to(s.datagram)};
            return stop_and_reply(*plan, s);
        });
        plan->targets = {bouncer.endpoint()};
        log.clear();
        Session session(plan);
        session.join();
        // The wrong datagram counts as nothing; both tracers got their reply.
        EXPECT_EQ(session.counts(), counts(2, 2, 0));
        EXPECT_TRUE(log.contains(c.line(bouncer)));
        EXPECT_EQ(log.matching("Tracer received, len: 32 src: " + endpoint_text(bouncer.endpoint())).size(), 2u);
    }
}

TEST(walker_session, a_longer_reply_is_cut_to_32_bytes_and_accepted) {
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Parallel);
    FakeBouncer bouncer(key, [&](const Seen& s) -> std::vector<Answer> {
        if (s.datagram.seq == 1) return {Answer{bytes_of(s.datagram, 40)}};
        return stop_and_reply(*plan, s);
    });
    plan->targets = {bouncer.endpoint()};
    LogCapture::get().clear();
    Session session(plan);
    session.join();
    EXPECT_EQ(session.counts(), counts(2, 2, 0));
    EXPECT_EQ(LogCapture::get().matching("Tracer received, len: 32 src: " + endpoint_text(bouncer.endpoint())).size(),
              2u);
    EXPECT_TRUE(LogCapture::get().matching("Tracer received, len: 40").empty());
}

TEST(walker_session, a_tracer_without_acceptable_reply_is_lost_at_the_reply_timeout) {
    LogCapture& log = LogCapture::get();
    struct Case {
        const char* name;
        bool wrong_replies;
        std::string line;  // besides the timeout line
    };
    const Case cases[] = {
        {"silence", false, ""},
        {"only wrong replies", true, walker_line("DEBUG", "Invalid seq, expected 1 got 1001")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t key = fresh_key();
        auto plan = make_plan(key, ClientMode::Parallel);
        // Wrong replies every 50 ms for five seconds, longer than the test
        // waits for the next tracer: a deadline renewed by each of them would
        // never pass.
        FakeBouncer bouncer(key, [&](const Seen& s) {
            std::vector<Answer> out;
            if (s.datagram.seq != 1) return stop_and_reply(*plan, s);
            for (int i = 1; c.wrong_replies && i <= 100; ++i) {
                ProbeDatagram d = s.datagram;
                d.seq = 1001;
                out.push_back(Answer{bytes_of(d), false, std::chrono::milliseconds(50 * i)});
            }
            return out;
        });
        plan->targets = {bouncer.endpoint()};
        log.clear();
        Session session(plan);
        ASSERT_TRUE(bouncer.wait_for_seq(2, 4s));
        session.join();
        EXPECT_EQ(session.counts(), counts(2, 1, 1));
        EXPECT_EQ(log.matching("timeout on"),
                  std::vector<std::string>{walker_line(
                      "TRACE", fmt::format("Walker {} timeout on {}", session.id(), endpoint_text(bouncer.endpoint())))});
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

// A failed send is not retried at once: the tracer waits out its deadline, so
// that a refusing route cannot make the session spin.
TEST(walker_session, a_failed_send_is_counted_and_waits_out_its_deadline) {
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Parallel, 2);
    FakeBouncer bouncer(key, [&](const Seen& s) { return stop_and_reply(*plan, s); });
    // Port 0 cannot be sent to.
    plan->targets = {loopback(0), bouncer.endpoint()};
    LogCapture::get().clear();
    const auto started = std::chrono::steady_clock::now();
    Session session(plan);
    session.join();
    EXPECT_EQ(session.counts(), counts(2, 1, 0, 1));
    EXPECT_TRUE(LogCapture::get().contains(
        walker_line("ERROR", fmt::format("Walker {} send_to() error: Invalid argument", session.id()))));
    const auto seen = bouncer.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].datagram.seq, 2u);
    EXPECT_GE(seen[0].at - started, reply_timeout);
}

TEST(walker_session, walks_the_targets_in_order_with_seq_counting_on_across_walks) {
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Parallel, 3);
    FakeBouncer bouncer(
        key,
        [&](const Seen& s) {
            return s.datagram.seq < 7 ? std::vector<Answer>{reply_to(s.datagram)} : stop_and_reply(*plan, s);
        },
        3);
    plan->targets = {bouncer.endpoint(0), bouncer.endpoint(1), bouncer.endpoint(2)};
    Session session(plan);
    session.join();

    const auto seen = bouncer.seen();
    ASSERT_EQ(seen.size(), 7u);
    const std::size_t expected_socket[] = {0, 1, 2, 0, 1, 2, 0};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].socket, expected_socket[i]);
        EXPECT_EQ(seen[i].datagram.seq, i + 1);
        EXPECT_EQ(seen[i].datagram.key, key);
        EXPECT_EQ(seen[i].datagram.payload, seen[0].datagram.payload);
        EXPECT_EQ(seen[i].datagram.low, session_low);
        EXPECT_EQ(seen[i].datagram.high, session_low + 2);
        EXPECT_EQ(seen[i].from_port, seen[0].from_port);
    }
    EXPECT_EQ(session.counts(), counts(7, 7, 0));
}

// The stop is read between tracers only: a tracer that is out when the run
// stops is still waited for, and counted as lost when no reply comes.
TEST(walker_session, a_stopping_session_settles_its_outstanding_tracer_and_ends) {
    const std::uint64_t key = fresh_key();
    // Long enough that the stop is surely seen while the second tracer is out.
    auto plan = make_plan(key, ClientMode::Parallel, 1, 1s);
    FakeBouncer bouncer(key, [&](const Seen& s) -> std::vector<Answer> {
        if (s.datagram.seq == 1) return {reply_to(s.datagram)};
        plan->stopping = true;
        return {};
    });
    plan->targets = {bouncer.endpoint()};
    LogCapture::get().clear();
    Session session(plan);
    session.join();
    EXPECT_EQ(session.counts(), counts(2, 1, 1));
    EXPECT_EQ(bouncer.seen().size(), 2u);
    EXPECT_TRUE(LogCapture::get().contains(
        walker_line("TRACE", fmt::format("Walker {} timeout on {}", session.id(), endpoint_text(bouncer.endpoint())))));
}

TEST(walker_session, parallel_and_sequential_sessions_report_their_first_walk_only) {
    for (const ClientMode mode : {ClientMode::Parallel, ClientMode::Sequential}) {
        SCOPED_TRACE(to_string(mode));
        const std::uint64_t key = fresh_key();
        auto plan = make_plan(key, mode);
        FakeBouncer bouncer(key, [&](const Seen& s) {
            return s.datagram.seq < 4 ? std::vector<Answer>{reply_to(s.datagram)} : stop_and_reply(*plan, s);
        });
        plan->targets = {bouncer.endpoint()};
        Session session(plan);
        session.join();
        const auto reports = session.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<FirstWalk>(reports[0]));
    }
}

TEST(walker_session, safe_session_reports_each_walk_up_to_the_first_without_drops) {
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Safe);
    // The first walk loses its one tracer, the next ones lose nothing.
    FakeBouncer bouncer(key, [&](const Seen& s) -> std::vector<Answer> {
        if (s.datagram.seq == 1) return {};
        if (s.datagram.seq < 5) return {reply_to(s.datagram)};
        return stop_and_reply(*plan, s);
    });
    plan->targets = {bouncer.endpoint()};
    Session session(plan);
    session.join();
    const auto reports = session.reports();
    ASSERT_EQ(reports.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<Walk>(reports[0]));
    ASSERT_TRUE(std::holds_alternative<Walk>(reports[1]));
    EXPECT_EQ(std::get<Walk>(reports[0]).drops, 1u);
    // It waited out the timeout.
    EXPECT_GE(std::get<Walk>(reports[0]).elapsed_ns,
              static_cast<std::uint64_t>(std::chrono::nanoseconds(reply_timeout).count()));
    EXPECT_EQ(std::get<Walk>(reports[1]).drops, 0u);
    EXPECT_LT(std::get<Walk>(reports[1]).elapsed_ns, std::get<Walk>(reports[0]).elapsed_ns);
}

TEST(walker_session, safe_session_keeps_walking_when_nobody_reads_its_reports) {
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Safe);
    FakeBouncer bouncer(key, [&](const Seen& s) {
        return s.datagram.seq < 3 ? std::vector<Answer>{} : stop_and_reply(*plan, s);
    });
    plan->targets = {bouncer.endpoint()};
    // Room for one report; the second finds the channel full.
    Session session(plan, 1);
    session.join();
    EXPECT_EQ(session.counts(), counts(3, 1, 2));
    const auto reports = session.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::get<Walk>(reports[0]).drops, 1u);
}


// A port that loses its tracer walk after walk is blocked, not overloaded:
// from the second walk on its loss is no drop, and the walk counts as clean.
TEST(walker_session, safe_session_counts_a_port_lost_walk_after_walk_as_blocked) {
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Safe);
    FakeBouncer bouncer(key, [&](const Seen& s) {
        return s.datagram.seq < 3 ? std::vector<Answer>{} : stop_and_reply(*plan, s);
    });
    plan->targets = {bouncer.endpoint()};
    Session session(plan);
    session.join();
    const auto reports = session.reports();
    ASSERT_EQ(reports.size(), 2u);
    const std::vector<std::uint16_t> lost = {session_low};
    EXPECT_EQ(std::get<Walk>(reports[0]).drops, 1u);
    EXPECT_EQ(std::get<Walk>(reports[0]).lost_ports, lost);
    EXPECT_EQ(std::get<Walk>(reports[1]).drops, 0u);
    EXPECT_EQ(std::get<Walk>(reports[1]).lost_ports, lost);
}

// Losses that move from port to port make every walk fail; after three such
// walks in a row the session stops reporting, so that it no longer holds
// back the sessions after it.
TEST(walker_session, safe_session_stops_reporting_after_three_failed_walks_in_a_row) {
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Safe, 2);
    FakeBouncer bouncer(
        key,
        [&](const Seen& s) -> std::vector<Answer> {
            // Walk k sends seq 2k-1 to the first port and 2k to the second; odd
            // walks lose the first port's tracer, even walks the second's.
            const std::uint64_t walk = (s.datagram.seq + 1) / 2;
            if (walk == 5) return stop_and_reply(*plan, s);
            if ((s.datagram.seq % 2 == 1) == (walk % 2 == 1)) return {};
            return {reply_to(s.datagram)};
        },
        2);
    plan->targets = {bouncer.endpoint(0), bouncer.endpoint(1)};
    Session session(plan);
    session.join();
    const auto reports = session.reports();
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(failed_walks_before_moving_on));
    for (const WalkResult& r : reports) EXPECT_EQ(std::get<Walk>(r).drops, 1u);
    EXPECT_EQ(std::get<Walk>(reports[0]).lost_ports, std::vector<std::uint16_t>{session_low});
    EXPECT_EQ(std::get<Walk>(reports[1]).lost_ports, std::vector<std::uint16_t>{session_low + 1});
}

}  // namespace
}  // namespace brindel

namespace brindel {
namespace {

using namespace std::chrono_literals;
using namespace brindel::test;

// ICMP reports forged by a third party, who sees none of the tracers, are
// never charged to a port: each is judged by its quote, also when it is
// still pending on the socket as the next tracer is sent.
TEST(walker_session, forged_icmp_reports_that_quote_no_tracer_change_no_count) {
    if (!raw_sockets_allowed()) GTEST_SKIP() << "forging ICMP reports needs a raw socket";
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Parallel, 2);
    std::atomic<std::uint16_t> session_port{0};
    FakeBouncer bouncer(key, [&](const Seen& s) -> std::vector<Answer> {
        session_port = s.from_port;
        if (s.datagram.seq >= 400) return stop_and_reply(*plan, s);
        return {reply_to(s.datagram)};
    }, 2);
    plan->targets = {bouncer.endpoint(0), bouncer.endpoint(1)};
    Session session(plan);
    ASSERT_TRUE(eventually([&] { return session_port.load() != 0; }));
    const std::array<std::byte, 32> garbage{};
    // As many reports as tracers, quoting datagrams to a port no tracer goes
    // to, in full and in short.
    for (int i = 0; i < 400 && !plan->stopping; ++i) {
        ASSERT_TRUE(send_forged_unreachable("127.0.0.9", "127.0.0.1", session_port, "127.0.0.1", 9, garbage,
                                            i % 2 == 0 ? 32 : 0));
        std::this_thread::yield();
    }
    session.join();
    const WalkerReport r = session.counts();
    EXPECT_EQ(r.icmp_unreachable, 0u);
    EXPECT_EQ(r.send_error, 0u);
    EXPECT_EQ(r.pkts_lost, 0u);
    EXPECT_EQ(r.pkts_sent, r.pkts_rcvd);
}

// A router need quote only the IP header and 8 bytes of the UDP header of
// the datagram it refuses: such a report, for the tracer's own target,
// settles the tracer as refused instead of leaving it to be lost.
TEST(walker_session, a_report_that_quotes_only_the_headers_refuses_the_tracer) {
    if (!raw_sockets_allowed()) GTEST_SKIP() << "forging ICMP reports needs a raw socket";
    const std::uint64_t key = fresh_key();
    auto plan = make_plan(key, ClientMode::Parallel, 1, 5s);
    FakeBouncer bouncer(key, [&](const Seen& s) -> std::vector<Answer> {
        if (s.datagram.seq == 1) {
            const std::array<std::byte, 32> tracer{};
            EXPECT_TRUE(send_forged_unreachable("127.0.0.9", "127.0.0.1", s.from_port, "127.0.0.1", s.port, tracer, 0));
            return {};
        }
        return stop_and_reply(*plan, s);
    });
    plan->targets = {bouncer.endpoint()};
    Session session(plan);
    session.join();
    // Refused, not lost at its deadline; and known to be refused by a short quote.
    EXPECT_EQ(session.counts(), counts(2, 1, 0, 0, 0, 1));
    std::uint64_t short_quotes = 0;
    for (const auto& loop : plan->loops) short_quotes += loop->short_quotes.load();
    EXPECT_EQ(short_quotes, 1u);
}

}  // namespace
}  // namespace brindel
