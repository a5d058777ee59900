#include "app/walker_controller.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fake_bouncer.hpp"
#include "log/log.hpp"
#include "log_capture.hpp"
#include "process.hpp"
#include "runtime/runtime.hpp"
#include "test_engine.hpp"
#include "waiting.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using namespace brindel::test;

[[maybe_unused]] const auto* const capture =
    ::testing::AddGlobalTestEnvironment(new CaptureLogs("warn,brindel::walker=trace"));

std::string walker_line(std::string_view level, std::string_view message) {
    return logged(level, log::target::walker, message);
}

// ---------------------------------------------------------------------------
// format_duration

TEST(walker_controller, format_duration_rounds_to_hundredths_of_the_unit_chosen_before_rounding) {
    struct Case {
        std::uint64_t ns;
        const char* text;
    };
    const Case cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1000, "1.00\xc2\xb5s"},
        {1005, "1.01\xc2\xb5s"},
        {1004, "1.00\xc2\xb5s"},
        {999'999, "1000.00\xc2\xb5s"},
        {1'000'000, "1.00ms"},
        {1'234'567, "1.23ms"},
        {1'999'999, "2.00ms"},
        {999'999'999, "1000.00ms"},
        {1'000'000'000, "1.00s"},
        {5'000'000'000, "5.00s"},
        {61'500'000'000, "61.50s"},
        {18'446'744'073'709'551'615ULL, "18446744073.71s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(format_duration(c.ns), c.text);
    }
}

// ---------------------------------------------------------------------------
// Starting the sessions

// A fake bouncer for the controller: answers the probe with its one port as
// the range, loses the first tracer of every session and answers the rest.
std::vector<Answer> serve_one_port_losing_first_tracers(const Seen& s) {
    if (s.datagram.seq == 1) return {};
    return {reply_to(s.datagram, s.port, s.port)};
}

// Answers the probe with its one port as the range and no tracer at all.
std::vector<Answer> answer_only_the_probe(const Seen& s) {
    if (s.datagram.seq != 0) return {};
    return {reply_to(s.datagram, s.port, s.port)};
}

WalkerSettings client_settings(std::uint16_t port, std::uint64_t key, ClientMode mode, std::uint16_t sessions) {
    WalkerSettings s;
    s.target = "127.0.0.1";
    s.base_port = port;
    s.num_sessions = sessions;
    s.key = key;
    s.interval = 3'600'000;  // no report line during the test
    s.client_mode = mode;
    s.reply_timeout = 200ms;
    s.probe_period = 200ms;
    s.session_start_limit = 10s;
    s.first_walk_limit = 10s;
    return s;
}

// A controller on the runtime, ended the way a user ends a run.
class Client {
public:
    explicit Client(WalkerSettings settings) : probing_(fmt::format("Probing target {}:{}", settings.target,
                                                                     settings.base_port)) {
        task_ = spawn([settings = std::move(settings), out = result_](TaskId) mutable -> Task {
            out->emplace(co_await run_client(std::move(settings), engine()));
        });
    }
    ~Client() {
        if (!ended_) interrupt();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends SIGINT, as CTRL+C does, once the controller listens for it, and
    // waits for run_client to stop the sessions and return.
    Result<int> interrupt() {
        ended_ = true;
        // The probe starts after the controller's interrupt listener is in place.
        if (!LogCapture::get().wait_for(walker_line("INFO", probing_), 10s)) {
            ADD_FAILURE() << "the controller never probed";
            return Result<int>::failure("not started");
        }
        std::raise(SIGINT);
        const TaskOutcome outcome = wait_task(task_, 20s);
        EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Finished) << outcome.description;
        if (!*result_) return Result<int>::failure("run_client returned nothing");
        return **result_;
    }

private:
    std::string probing_;
    std::shared_ptr<std::optional<Result<int>>> result_ = std::make_shared<std::optional<Result<int>>>();
    JoinHandle task_;
    bool ended_ = false;
};

// Interrupts the run and checks that it ended as a run without expectations does.
void expect_normal_end(Client& client) {
    const Result<int> ended = client.interrupt();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_EQ(ended.value(), 0);
}

// Interrupts a run whose tracers all went unanswered (a bouncer that answers
// only the probe) and checks that it failed as such a run does: with the
// status of a failed expectation.
void expect_end_with_nothing_through(Client& client) {
    const Result<int> ended = client.interrupt();
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_EQ(ended.value(), 3);
}

using Match = std::function<bool(const std::string&)>;

// Finds, in order, one entry per predicate; the index of each, or nullopt.
std::optional<std::vector<std::size_t>> find_in_order(const std::vector<std::string>& texts,
                                                      const std::vector<Match>& want) {
    std::vector<std::size_t> at;
    std::size_t i = 0;
    for (const auto& match : want) {
        while (i < texts.size() && !match(texts[i])) ++i;
        if (i == texts.size()) return std::nullopt;
        at.push_back(i++);
    }
    return at;
}

Match is(std::string text) {
    return [text = std::move(text)](const std::string& t) { return t == text; };
}

// A line whose message is `prefix` followed by a duration as format_duration writes it.
Match with_duration(const std::string& level, const std::string& prefix) {
    const std::regex pattern("[0-9]+ns|[0-9]+\\.[0-9]{2}(\xc2\xb5s|ms|s)");
    const std::string head = walker_line(level, prefix);
    return [head, pattern](const std::string& t) {
        return t.rfind(head, 0) == 0 && std::regex_match(t.substr(head.size()), pattern);
    };
}

// The first tracer (seq 1) that the fake bouncer got from a port other than `not_from`.
Match first_tracer(std::uint16_t* from, std::uint16_t not_from = 0) {
    return [from, not_from](const std::string& t) {
        unsigned long long seq = 0;
        unsigned port = 0;
        if (std::sscanf(t.c_str(), "bouncer got seq %llu from %u", &seq, &port) != 2) return false;
        if (seq != 1 || port == not_from) return false;
        *from = static_cast<std::uint16_t>(port);
        return true;
    };
}

bool has_text_containing(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

TEST(walker_controller, sequential_starts_the_next_session_only_after_the_first_walk_report) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, serve_one_port_losing_first_tracers, 1, &log);
    log.clear();
    const std::uint16_t port = bouncer.port();
    Client client(client_settings(port, key, ClientMode::Sequential, 2));
    ASSERT_TRUE(log.wait_for(walker_line("INFO", "All 2 walkers active"), 10s));

    std::uint16_t first = 0;
    std::uint16_t second = 0;
    const auto at = find_in_order(log.lines(),
                                  {
                                      is(walker_line("INFO", fmt::format("Probe response ports {0} to {0}", port))),
                                      first_tracer(&first),
                                      with_duration("INFO", "Walker 1/2 completed first walk in "),
                                      [&](const std::string& t) { return first_tracer(&second, first)(t); },
                                      with_duration("INFO", "Walker 2/2 completed first walk in "),
                                      is(walker_line("INFO", "All 2 walkers active")),
                                  });
    EXPECT_TRUE(at.has_value());
    expect_normal_end(client);
}

TEST(walker_controller, parallel_starts_every_session_at_once_and_counts_their_first_walks) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, serve_one_port_losing_first_tracers);
    log.clear();
    WalkerSettings settings = client_settings(bouncer.port(), key, ClientMode::Parallel, 2);
    // Long, so that even on a slow machine both sessions are started before either is past its first tracer.
    settings.reply_timeout = 1s;
    Client client(settings);
    ASSERT_TRUE(log.wait_for(walker_line("INFO", "2 walker(s) have completed first walk"), 10s));

    // Both sessions sent their first tracer before either got past its timeout.
    const auto seen = bouncer.seen();
    std::vector<Seen> tracers;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(tracers),
                 [](const Seen& s) { return s.datagram.seq > 0; });
    ASSERT_GE(tracers.size(), 2u);
    EXPECT_EQ(tracers[0].datagram.seq, 1u);
    EXPECT_EQ(tracers[1].datagram.seq, 1u);
    EXPECT_NE(tracers[0].from_port, tracers[1].from_port);

    const auto texts = log.lines();
    EXPECT_FALSE(has_text_containing(texts, "did not complete first walk"));
    EXPECT_FALSE(has_text_containing(texts, "walkers active"));
    EXPECT_FALSE(has_text_containing(texts, "completed first walk in"));
    expect_normal_end(client);
}

TEST(walker_controller, safe_waits_for_a_walk_without_drops_before_the_next_session) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, serve_one_port_losing_first_tracers, 1, &log);
    log.clear();
    Client client(client_settings(bouncer.port(), key, ClientMode::Safe, 2));
    ASSERT_TRUE(log.wait_for(walker_line("INFO", "All 2 walkers active"), 10s));

    std::uint16_t first = 0;
    std::uint16_t second = 0;
    const auto at = find_in_order(log.lines(),
                                  {
                                      first_tracer(&first),
                                      is(walker_line("INFO", "Walker 1/2 failed walk with 1 drops")),
                                      with_duration("INFO", "Walker 1/2 completed walk in "),
                                      [&](const std::string& t) { return first_tracer(&second, first)(t); },
                                      is(walker_line("INFO", "Walker 2/2 failed walk with 1 drops")),
                                      with_duration("INFO", "Walker 2/2 completed walk in "),
                                      is(walker_line("INFO", "All 2 walkers active")),
                                  });
    EXPECT_TRUE(at.has_value());
    expect_normal_end(client);
}

// A port that the first session got no answer from in two walks is known
// blocked: the second session's first walk, which loses only there, lets
// the third start. The second session's next walk, reported while the
// controller waits for the third, ends nobody's wait but shows the port
// answering, so that the third session's loss there counts again.
TEST(walker_controller, safe_holds_back_no_session_for_losses_on_a_port_known_blocked) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = fresh_key();
    // The sessions in the order of their first tracers: the first is never
    // answered, the others from their second tracer on.
    auto sessions = std::make_shared<std::vector<std::uint16_t>>();
    FakeBouncer bouncer(key, [sessions](const Seen& s) -> std::vector<Answer> {
        if (s.datagram.seq == 0) return {reply_to(s.datagram, s.port, s.port)};
        if (std::find(sessions->begin(), sessions->end(), s.from_port) == sessions->end()) {
            sessions->push_back(s.from_port);
        }
        if (s.from_port == sessions->front() || s.datagram.seq == 1) return {};
        return {reply_to(s.datagram, s.port, s.port)};
    });
    log.clear();
    WalkerSettings settings = client_settings(bouncer.port(), key, ClientMode::Safe, 3);
    // Long, so that the second session's answered walk is surely reported before the third's first walk ends.
    settings.reply_timeout = 1s;
    Client client(settings);
    ASSERT_TRUE(log.wait_for(walker_line("INFO", "All 3 walkers active"), 20s));

    const std::string port = std::to_string(bouncer.port());
    const auto texts = log.lines();
    const auto at = find_in_order(
        texts, {
                   is(walker_line("INFO", "Walker 1/3 failed walk with 1 drops")),
                   with_duration("INFO", "Walker 1/3 completed walk in "),
                   is(walker_line("INFO", "Ports " + port +
                                              " are known blocked: a session got no answer there in two walks in a "
                                              "row; losses there hold back no later session")),
                   is(walker_line("INFO", "Walker 2/3 lost tracers only on ports known blocked: " + port)),
                   with_duration("INFO", "Walker 2/3 completed walk in "),
                   is(walker_line("INFO", "Ports " + port + " answered and are no longer known blocked")),
                   is(walker_line("INFO", "Walker 3/3 failed walk with 1 drops")),
                   with_duration("INFO", "Walker 3/3 completed walk in "),
                   is(walker_line("INFO", "All 3 walkers active")),
               });
    EXPECT_TRUE(at.has_value()) << fmt::format("{}", fmt::join(texts, "\n"));
    EXPECT_FALSE(has_text_containing(texts, "Walker 2/3 failed walk"));
    expect_normal_end(client);
}

// A session whose walk takes longer than the start limit is given up on, and
// the next one is started.
TEST(walker_controller, sequential_and_safe_move_on_when_a_session_does_not_report_in_time) {
    LogCapture& log = LogCapture::get();
    for (const ClientMode mode : {ClientMode::Sequential, ClientMode::Safe}) {
        SCOPED_TRACE(to_string(mode));
        const std::uint64_t key = fresh_key();
        FakeBouncer bouncer(key, answer_only_the_probe);
        log.clear();
        WalkerSettings settings = client_settings(bouncer.port(), key, mode, 2);
        // One walk of the one-port range takes at least a reply timeout, longer than the limit.
        settings.reply_timeout = 1s;
        settings.session_start_limit = 300ms;
        Client client(settings);
        ASSERT_TRUE(log.wait_for(walker_line("INFO", "All 2 walkers active"), 10s));
        const auto at = find_in_order(log.lines(),
                                      {
                                          is(walker_line("WARN", "Walker 1 first walk timeout (300.00ms)")),
                                          is(walker_line("ERROR", "Walker 1 channel closed (walker failed or panicked)")),
                                          is(walker_line("WARN", "Walker 2 first walk timeout (300.00ms)")),
                                          is(walker_line("ERROR", "Walker 2 channel closed (walker failed or panicked)")),
                                          is(walker_line("INFO", "All 2 walkers active")),
                                      });
        EXPECT_TRUE(at.has_value());
        expect_end_with_nothing_through(client);
    }
}

TEST(walker_controller, parallel_stops_waiting_for_first_walks_at_its_limit) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, answer_only_the_probe);
    log.clear();
    WalkerSettings settings = client_settings(bouncer.port(), key, ClientMode::Parallel, 2);
    // One walk of the one-port range takes at least a reply timeout, longer than the limit.
    settings.reply_timeout = 1s;
    settings.first_walk_limit = 300ms;
    Client client(settings);
    ASSERT_TRUE(log.wait_for(walker_line("INFO", "0 walker(s) have completed first walk"), 10s));
    const auto at = find_in_order(log.lines(), {
                                                   is(walker_line("WARN", "2 walker(s) did not complete first walk")),
                                                   is(walker_line("INFO", "0 walker(s) have completed first walk")),
                                               });
    EXPECT_TRUE(at.has_value());
    expect_end_with_nothing_through(client);
}

// ---------------------------------------------------------------------------
// Set-up failures come back from run_client, before any session starts.

Task client_into(WalkerSettings settings, std::optional<Result<int>>* out) {
    out->emplace(co_await run_client(std::move(settings), engine()));
}

std::optional<Result<int>> run_client_to_its_end(WalkerSettings settings) {
    std::optional<Result<int>> out;
    const TaskOutcome outcome = wait_task(spawn([&](TaskId) { return client_into(std::move(settings), &out); }), 20s);
    EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Finished) << outcome.description;
    return out;
}

TEST(walker_controller, a_target_that_cannot_be_resolved_is_returned) {
    WalkerSettings settings = client_settings(6000, 1, ClientMode::Parallel, 1);
    settings.target = "no-such-host.invalid";
    const auto result = run_client_to_its_end(settings);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "Probe connect() error: " + result->code().message());
    EXPECT_TRUE(result->code());
}

TEST(walker_controller, a_probe_reply_with_low_above_high_is_returned) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, [](const Seen& s) { return std::vector<Answer>{reply_to(s.datagram, 7, 5)}; });
    const auto result = run_client_to_its_end(client_settings(bouncer.port(), key, ClientMode::Parallel, 1));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "Probe response ports 7 to 5 leave no port to walk");
    EXPECT_FALSE(result->code());
}

// ---------------------------------------------------------------------------
// Port translation. A fake bouncer's one port stands for the target's port in
// front of a NAT: it answers with a range of other ports, the bouncer's own
// numbers behind the NAT, taken from ports free on this host so that tracers
// that go there by mistake reach nobody.

// Answers the probe and every tracer from the port that got it, with `low`..`high` as the range.
Script answering_with_range(std::uint16_t low, std::uint16_t high) {
    return [low, high](const Seen& s) { return std::vector<Answer>{reply_to(s.datagram, low, high)}; };
}

TEST(walker_controller, a_probed_port_outside_the_answered_range_warns_of_a_translation) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = fresh_key();
    const std::uint16_t behind = free_udp_port(3);
    const auto last = static_cast<std::uint16_t>(behind + 2);
    FakeBouncer bouncer(key, answering_with_range(behind, last));
    log.clear();
    const std::uint16_t port = bouncer.port();
    Client client(client_settings(port, key, ClientMode::Parallel, 1));
    const std::string warning = walker_line(
        "WARN", fmt::format("Probe to port {0} was answered with the bouncer's ports {1} to {2}, which do not include "
                            "{0}: a port translation (DNAT) is likely, and ports {1}-{2} of 127.0.0.1 may not lead to "
                            "the bouncer; give the ports to walk at the target with --target-ports{3}",
                            port, behind, last,
                            port + 2 <= 65535 ? fmt::format(", for instance --target-ports {}-{}", port, port + 2)
                                              : std::string()));
    ASSERT_TRUE(log.wait_for(warning, 10s)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    // The walk still goes where the answer says, where nothing listens, so
    // its first walk ends refused and nothing comes back.
    ASSERT_TRUE(log.wait_for(walker_line("INFO", "1 walker(s) have completed first walk"), 10s));
    expect_end_with_nothing_through(client);
    const auto texts = log.lines();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), warning), 1);
    EXPECT_FALSE(has_text_containing(texts, "Walking ports"));
}

// With --target-ports the tracers go to the target's port and carry the
// bouncer's range as the probe learned it; the walk warns of nothing.
TEST(walker_controller, target_ports_lead_the_tracers_to_the_mapped_ports) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = fresh_key();
    const std::uint16_t behind = free_udp_port(1);
    FakeBouncer bouncer(key, answering_with_range(behind, behind));
    log.clear();
    const std::uint16_t port = bouncer.port();
    WalkerSettings settings = client_settings(port, key, ClientMode::Parallel, 1);
    settings.target_ports = PortRange{port, port};
    // Long, so that a loaded machine's late reply is still taken and the run gets something through.
    settings.reply_timeout = 1s;
    Client client(settings);
    ASSERT_TRUE(bouncer.wait_for_seq(3, 10s));
    for (const Seen& s : bouncer.seen()) {
        SCOPED_TRACE(s.datagram.seq);
        EXPECT_EQ(s.port, port);
        if (s.datagram.seq == 0) continue;
        EXPECT_EQ(s.datagram.low, behind);
        EXPECT_EQ(s.datagram.high, behind);
    }
    expect_normal_end(client);
    const auto texts = log.lines();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         walker_line("INFO", fmt::format("Walking ports {} of 127.0.0.1, which lead in order to the "
                                                         "bouncer's ports {}",
                                                         port, behind))),
              1);
    EXPECT_FALSE(has_text_containing(texts, "port translation"));
    EXPECT_FALSE(has_text_containing(texts, "is not among"));
}

// The probe's answer is the first moment the length can be checked: the run
// ends there, with the status of a refused command line and no tracer sent.
TEST(walker_controller, target_ports_of_another_length_end_the_run_before_any_tracer) {
    LogCapture& log = LogCapture::get();
    const std::uint64_t key = fresh_key();
    const std::uint16_t behind = free_udp_port(3);
    FakeBouncer bouncer(key, answering_with_range(behind, static_cast<std::uint16_t>(behind + 2)));
    log.clear();
    WalkerSettings settings = client_settings(bouncer.port(), key, ClientMode::Parallel, 2);
    settings.target_ports = PortRange{bouncer.port(), bouncer.port()};
    const auto result = run_client_to_its_end(settings);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error();
    EXPECT_EQ(result->value(), 2);
    const std::string error = walker_line(
        "ERROR", fmt::format("--target-ports {0} holds 1 port, but the bouncer's range {1}-{2}, which the probe "
                             "learned, holds 3: give as many ports as the bouncer has, for instance --target-ports "
                             "{0}-{3}",
                             bouncer.port(), behind, behind + 2, bouncer.port() + 2));
    EXPECT_TRUE(log.wait_for(error, 5s)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    for (const Seen& s : bouncer.seen()) EXPECT_EQ(s.datagram.seq, 0u);
    EXPECT_FALSE(has_text_containing(log.lines(), "Starting walker id"));
}

// A soft descriptor limit that leaves exactly `free` descriptor numbers to
// open, in place until the end of the scope.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int free) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        std::vector<int> open;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            // The directory's own descriptor is listed too, but is free again once it is closed.
            const int own = ::dirfd(dir);
            while (const dirent* e = ::readdir(dir)) {
                if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) open.push_back(std::atoi(e->d_name));
            }
            ::closedir(dir);
        }
        int limit = 0;
        while (free > 0) {
            if (std::find(open.begin(), open.end(), limit) == open.end()) --free;
            ++limit;
        }
        soft_ = static_cast<rlim_t>(limit);
        const rlimit lowered{soft_, saved_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    rlim_t soft() const { return soft_; }

private:
    rlimit saved_{};
    rlim_t soft_ = 0;
};

// Uses, on the calling task's loop, every service of the loop that run_client uses.
Task open_the_loops_services() {
    const auto executor = co_await boost::asio::this_coro::executor;
    { const InterruptListener listener(executor); }
    boost::asio::ip::udp::resolver resolver(executor);
    co_await resolver.async_resolve("127.0.0.1", "6000", boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await sleep_for(1ms);
}

TEST(walker_controller, a_session_socket_that_cannot_be_created_is_returned_with_its_error) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, [](const Seen& s) { return std::vector<Answer>{reply_to(s.datagram, 7000, 7009)}; });
    // Every loop has made the descriptors that its services open on first use
    // (its reactor, the signal pipe, the resolver's) before the limit, so that
    // the limit leaves room for the probe but not for 50 session sockets.
    for (std::size_t i = 0; i < runtime().size(); ++i) {
        wait_task(spawn_on(runtime().loop(i), [](TaskId) { return open_the_loops_services(); }));
    }
    // So has the engine, which main starts before any role.
    engine();
    std::optional<Result<int>> result;
    rlim_t limit = 0;
    {
        const DescriptorLimit lowered(4);
        limit = lowered.soft();
        result = run_client_to_its_end(client_settings(bouncer.port(), key, ClientMode::Parallel, 50));
    }
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    // The probe's socket is closed before the sessions' are made, so four of
    // them fit and the fifth fails. What follows the system's error text is
    // socket_utils' own advice.
    EXPECT_EQ(result->error(),
              fmt::format("Walker 5 socket creation failed: Failed to create socket for 0.0.0.0:0: Too many open "
                          "files (the open-files limit RLIMIT_NOFILE is {}; raise the hard limit, e.g. ulimit -Hn, "
                          "or use fewer sessions or ports)",
                          limit));
    EXPECT_EQ(result->code(), std::error_code(EMFILE, std::system_category()));
}

}  // namespace
}  // namespace brindel
