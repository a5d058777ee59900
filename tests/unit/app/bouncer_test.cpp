#include "app/bouncer.hpp"
#include "engine/engine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "log_capture.hpp"
#include "process.hpp"
#include "wire/protocol.hpp"
#include "wire/socket_utils.hpp"
#include "udp_peer.hpp"
#include "test_engine.hpp"
#include "waiting.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using namespace brindel::test;
using Bytes = std::vector<std::byte>;

[[maybe_unused]] const auto* const capture = ::testing::AddGlobalTestEnvironment(new CaptureLogs("debug"));

// The captured log lines that contain `needle`.
std::vector<std::string> matching(const std::string& needle) { return LogCapture::get().matching(needle); }

// A client of the bouncer on the loopback address.
class Client {
public:
    explicit Client(int family = AF_INET) : peer_(family) { EXPECT_TRUE(peer_.bound()); }
    std::uint16_t port() const { return peer_.port(); }
    void send(const Bytes& bytes, std::uint16_t to) { ASSERT_TRUE(peer_.send(bytes, to)); }
    // The next datagram, or nothing after a few seconds.
    std::optional<UdpPeer::Datagram> receive() { return peer_.receive(); }

private:
    UdpPeer peer_;
};

Bytes request(std::uint64_t seq, std::uint64_t key, std::uint64_t payload, std::uint16_t low = 0,
              std::uint16_t high = 0) {
    Bytes bytes(datagram_size);
    encode(ProbeDatagram{seq, key, payload, low, high}, std::span<std::byte, datagram_size>(bytes.data(), datagram_size));
    return bytes;
}

// The reply a bouncer serving 5000 to 5100 owes `req`: its first 24 bytes,
// then 5000 and 5100 big-endian, then the reply mark and three zero bytes.
Bytes reply_for(const Bytes& req) {
    Bytes bytes(req.begin(), req.begin() + 24);
    for (int b : {0x13, 0x88, 0x13, 0xEC, 0x80, 0, 0, 0}) bytes.push_back(std::byte(b));
    return bytes;
}

std::string hex(const Bytes& bytes) {
    std::string s;
    for (std::byte b : bytes) s += fmt::format("{:02x}", static_cast<unsigned>(b));
    return s;
}

constexpr std::uint64_t key = 0x0123456789ABCDEF;  // logged nowhere: 81985529216486895
constexpr std::uint16_t base_port = 5000;
constexpr std::uint16_t end_port = 5100;

// One port on a socket bound to 127.0.0.1 with an ephemeral port, started
// as the server starts its ports; closing it is how the port is stopped.
class bouncer_port : public ::testing::Test {
protected:
    void SetUp() override {
        Result<Descriptor> made = engine().create_socket(
            udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), std::nullopt, std::nullopt);
        ASSERT_TRUE(made.ok()) << made.error();
        port_ = local_port(made.value().get());
        port_task_ = engine().start_port(next_engine_loop(), std::move(made.value()), counters_, group_, port_);
        task_ = port_task_.task;
        started_ = true;
    }

    void TearDown() override { stop(); }

    // Closes the port and waits for its task to end.
    TaskOutcome stop() {
        if (!started_) return {};
        if (!stopped_) {
            stopped_ = true;
            engine().close_port(port_task_);
        }
        return wait_task(task_);
    }

    // The counts so far, in the order pkts_rcvd, pkts_sent, invalid_key, decode_error, recv_error, send_error.
    std::array<std::uint64_t, 6> counts() const {
        const BouncerReport r = counters_->load();
        return {r.pkts_rcvd, r.pkts_sent, r.invalid_key, r.decode_error, r.recv_error, r.send_error};
    }
    bool counts_reach(const std::array<std::uint64_t, 6>& expected) const {
        return eventually([&] { return counts() == expected; });
    }
    // This task's log lines.
    std::vector<std::string> task_lines() const { return matching(fmt::format(" id {} ", port_task_.id)); }
    // Waits until this task has written `count` log lines.
    bool wait_for_task_lines(std::size_t count) const {
        return LogCapture::get().wait_for_matching(fmt::format(" id {} ", port_task_.id), count, 10s);
    }

    std::shared_ptr<BouncerCounters> counters_ = std::make_shared<BouncerCounters>();
    std::uint16_t port_ = 0;
    std::shared_ptr<PortGroup> group_ = std::make_shared<PortGroup>(PortRules(key, base_port, end_port));
    PortTask port_task_;
    JoinHandle task_;
    bool started_ = false;
    bool stopped_ = false;
};

TEST_F(bouncer_port, start_line_names_the_local_address_and_the_port) {
    const std::string start = fmt::format("DEBUG brindel::bouncer: Starting bouncer id {} on 127.0.0.1:{} port={}",
                                          port_task_.id, port_, port_);
    ASSERT_TRUE(LogCapture::get().wait_for(start, 10s));
    EXPECT_EQ(task_lines(), std::vector<std::string>{start});
}

TEST_F(bouncer_port, valid_requests_get_their_first_24_bytes_back_with_the_range) {
    // Every reserved bit but the reply mark, which a request never carries.
    Bytes reserved_set = request(3, key, 0xFEEDFACECAFEBEEF, 1, 2);
    reserved_set[28] = std::byte{0x7F};
    for (std::size_t i = 29; i < 32; ++i) reserved_set[i] = std::byte{0xA5};
    Bytes long_request = request(99, key, 42, 7, 8);
    long_request.resize(100, std::byte{0xFF});

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"probe", request(0, key, 0x1122334455667788)},
        {"tracer", request(7, key, 0x8877665544332211, 6000, 6010)},
        {"reserved bytes not zero", reserved_set},
        {"100 bytes", long_request},
    };
    Client client;
    std::uint64_t answered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.bytes, port_);
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(hex(reply->bytes), hex(reply_for(c.bytes)));
        EXPECT_EQ(reply->from, port_);
        ++answered;
        EXPECT_TRUE(counts_reach({answered, answered, 0, 0, 0, 0}));
    }
    EXPECT_EQ(task_lines().size(), 1u) << "only the start line";
}

// A refused datagram gets no reply: the next reply the client sees is the one
// for the valid request sent after it.
TEST_F(bouncer_port, refused_datagrams_are_counted_logged_and_not_answered) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t counter;  // index into counts()
        std::vector<const char*> lines;  // {0} the bouncer id, {1} the sender
    };
    const char* short_line =
        "ERROR brindel::bouncer: Bouncer id {0} deserialization failed on packet from {1}, error: buffer too small, "
        "expected at least 32 bytes";
    const Case cases[] = {
        {"20 bytes", Bytes(20, std::byte{1}), 3, {short_line}},
        {"empty", Bytes{}, 3, {short_line}},
        // The warning names the sender and neither key.
        {"wrong key", request(5, 4242, 6), 2,
         {"DEBUG brindel::bouncer: Bouncer id {0} invalid key 4242",
          " WARN brindel::bouncer: Bouncer id {0} refused requests with a wrong key from {1}: walker and bouncer must "
          "use the same key (-k)"}},
    };
    Client client;
    std::array<std::uint64_t, 6> expected{};
    std::size_t lines = 1;  // the start line
    ASSERT_TRUE(wait_for_task_lines(lines));
    ASSERT_EQ(task_lines().size(), lines);
    std::uint64_t seq = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.bytes, port_);
        // A new seq each time: the repeat of the request just answered would be dropped as a loop.
        const Bytes valid = request(seq++, key, 12);
        client.send(valid, port_);
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(hex(reply->bytes), hex(reply_for(valid)));

        expected[0] += 2;
        expected[1] += 1;
        expected[c.counter] += 1;
        EXPECT_TRUE(counts_reach(expected));
        lines += c.lines.size();
        ASSERT_TRUE(wait_for_task_lines(lines));
        const auto all = task_lines();
        ASSERT_EQ(all.size(), lines);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(all[all.size() - c.lines.size() + i],
                      fmt::format(fmt::runtime(c.lines[i]), port_task_.id, fmt::format("127.0.0.1:{}", client.port())));
        }
    }
    EXPECT_TRUE(matching("81985529216486895").empty());
}

// An extended request as a walker of this version sends it: 64 bytes, the
// extension flag, version 1 and `asks`, the rest zero.
Bytes extended_request(std::uint64_t seq, std::uint16_t asks) {
    Bytes bytes = request(seq, key, 0x5151515151515151);
    bytes.resize(64);
    bytes[28] = std::byte{0x40};
    bytes[29] = std::byte{1};
    bytes[30] = std::byte(asks >> 8);
    bytes[31] = std::byte(asks & 0xff);
    return bytes;
}

// What the bouncer saw of the client comes back in 64 bytes: 127.0.0.1 and
// the client's port; a request that is not extended still gets today's 32.
TEST_F(bouncer_port, an_extended_request_gets_the_source_it_came_from_in_as_many_bytes) {
    Client client;
    client.send(extended_request(1, 0x0001), port_);
    auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    Bytes expected = reply_for(extended_request(1, 0x0001));
    expected[28] = std::byte{0xe0};
    expected[29] = std::byte{1};
    expected[31] = std::byte{0x01};
    for (const int b : {4, 0, client.port() >> 8, client.port() & 0xff, 127, 0, 0, 1}) expected.push_back(std::byte(b));
    expected.resize(64);
    EXPECT_EQ(hex(reply->bytes), hex(expected));

    Bytes cut = extended_request(2, 0x0001);
    cut.resize(40);
    client.send(cut, port_);
    reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(hex(reply->bytes), hex(reply_for(cut)));
    EXPECT_TRUE(counts_reach({2, 2, 0, 0, 0, 0}));
}

// A bouncer started with --plain-wire answers as bouncers before the extension did.
class plain_bouncer_port : public bouncer_port {
protected:
    plain_bouncer_port() { group_ = std::make_shared<PortGroup>(PortRules(key, base_port, end_port, Wire::Plain)); }
};

TEST_F(plain_bouncer_port, answers_an_extended_request_with_the_plain_32_bytes) {
    Client client;
    const Bytes asked = extended_request(5, 0x0001);
    client.send(asked, port_);
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(hex(reply->bytes), hex(reply_for(asked)));
    EXPECT_TRUE(counts_reach({1, 1, 0, 0, 0, 0}));
}

TEST_F(bouncer_port, each_sender_gets_its_own_reply) {
    Client first, second;
    const Bytes a = request(1, key, 0xAAAA);
    const Bytes b = request(1, key, 0xBBBB);
    first.send(a, port_);
    second.send(b, port_);
    const auto reply_a = first.receive();
    const auto reply_b = second.receive();
    ASSERT_TRUE(reply_a.has_value());
    ASSERT_TRUE(reply_b.has_value());
    EXPECT_EQ(hex(reply_a->bytes), hex(reply_for(a)));
    EXPECT_EQ(hex(reply_b->bytes), hex(reply_for(b)));
    EXPECT_TRUE(counts_reach({2, 2, 0, 0, 0, 0}));
}

// Closing a port is how it is stopped; the aborted wait or receive is not a
// receive error, and the task ends normally.
TEST_F(bouncer_port, closing_the_port_ends_the_task_normally_and_frees_the_port) {
    ASSERT_TRUE(wait_for_task_lines(1));
    const TaskOutcome outcome = stop();
    EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Finished) << outcome.description;
    EXPECT_EQ(counts(), (std::array<std::uint64_t, 6>{}));
    EXPECT_EQ(task_lines().size(), 1u) << "only the start line";

    auto& loop = runtime().next_loop();
    EXPECT_TRUE(create_udp_socket(loop.get_executor(), udp::endpoint(boost::asio::ip::address_v4::loopback(), port_),
                                  std::nullopt, std::nullopt)
                    .ok());
}

// Ports closed in the middle of a stream of requests end normally, and every
// request they counted as received ended as a reply (or a counted failure):
// none is lost between taking it from the socket and closing it. The stream
// is far more than the ports' receive buffers hold at once.
TEST(bouncer, ports_closed_under_a_stream_of_requests_end_and_answer_every_request_they_took) {
    constexpr std::size_t ports = 32;
    constexpr std::uint64_t most = 400'000;  // requests sent at most, so that the stream ends by itself
    auto group = std::make_shared<PortGroup>(PortRules(key, base_port, end_port));
    std::vector<std::shared_ptr<BouncerCounters>> counters;
    std::vector<PortTask> tasks;
    std::vector<std::uint16_t> numbers;
    for (std::size_t i = 0; i < ports; ++i) {
        Result<Descriptor> made = engine().create_socket(
            udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), std::nullopt, std::nullopt);
        ASSERT_TRUE(made.ok()) << made.error();
        numbers.push_back(local_port(made.value().get()));
        counters.push_back(std::make_shared<BouncerCounters>());
        tasks.push_back(engine().start_port(next_engine_loop(), std::move(made.value()), counters.back(), group,
                                            numbers.back()));
    }
    const auto received = [&] {
        std::uint64_t n = 0;
        for (const auto& c : counters) n += c->load().pkts_rcvd;
        return n;
    };

    std::atomic<bool> stop{false};
    std::thread stream([&] {
        Client client;
        // A new seq each time, as a walker's tracers have: a repeat would be dropped as a loop.
        for (std::uint64_t i = 0; i < most && !stop.load(); ++i) client.send(request(i + 1, key, 2), numbers[i % ports]);
    });
    // Well under way before the ports close, and still going while they do.
    const bool under_way = eventually([&] { return received() >= 5'000; });
    for (PortTask& t : tasks) engine().close_port(t);
    std::vector<TaskOutcome> outcomes;
    for (const PortTask& t : tasks) outcomes.push_back(wait_task(t.task));
    stop = true;
    stream.join();

    ASSERT_TRUE(under_way);
    // Their start lines, which go through the log queue, are in before the next test looks at the log.
    EXPECT_TRUE(LogCapture::get().wait_for_matching("Starting bouncer id", ports, 10s));
    for (std::size_t i = 0; i < ports; ++i) {
        SCOPED_TRACE(numbers[i]);
        EXPECT_EQ(outcomes[i].kind, TaskOutcome::Kind::Finished) << outcomes[i].description;
        const BouncerReport r = counters[i]->load();
        EXPECT_GT(r.pkts_rcvd, 0u);
        EXPECT_EQ(r.pkts_rcvd, r.pkts_sent + r.send_error);
        EXPECT_EQ(r.invalid_key + r.decode_error + r.recv_error + r.loop_dropped, 0u);
    }
}

TEST(bouncer, end_port_of_a_range) {
    struct Case {
        unsigned base, sessions;
        std::optional<std::uint16_t> end;
    };
    const Case cases[] = {
        {5000, 101, 5100},           {0, 1, 0},
        {65000, 535, 65534},         {65000, 536, 65535},
        {65535, 1, 65535},           {1, 65535, 65535},
        {65000, 537, std::nullopt},  {65535, 2, std::nullopt},
        {5000, 0, std::nullopt},     {0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} + {}", c.base, c.sessions));
        EXPECT_EQ(detail::end_port(static_cast<std::uint16_t>(c.base), static_cast<std::uint16_t>(c.sessions)), c.end);
    }
}

BouncerSettings settings(std::string listen, std::uint16_t base, std::uint16_t sessions) {
    BouncerSettings s;
    s.listen_address = std::move(listen);
    s.base_port = base;
    s.num_sessions = sessions;
    s.key = key;
    s.interval = 3'600'000;  // no report during the test
    s.output_mode = OutputMode::JSON;
    return s;
}

// A server task and, once it has ended, what run_server returned.
struct Server {
    JoinHandle task;
    std::shared_ptr<std::optional<Result<int>>> result = std::make_shared<std::optional<Result<int>>>();
};

Server start_server(BouncerSettings s) {
    Server server;
    server.task = spawn([s = std::move(s), out = server.result](TaskId) mutable -> Task {
        out->emplace(co_await run_server(std::move(s), engine()));
    });
    return server;
}

// Runs a server that is expected to end by itself, and returns what it returned.
Result<int> run_server_to_its_end(BouncerSettings s) {
    const Server server = start_server(std::move(s));
    const TaskOutcome outcome = wait_task(server.task);
    EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Finished) << outcome.description;
    if (!*server.result) return Result<int>::failure("the server returned nothing");
    return **server.result;
}

// Whether `port` on 127.0.0.1 can be bound, that is, no socket of the test program holds it.
bool free_on_loopback(std::uint16_t port) {
    return create_udp_socket(runtime().next_loop().get_executor(),
                             udp::endpoint(boost::asio::ip::address_v4::loopback(), port), std::nullopt, std::nullopt)
        .ok();
}

// A failed set-up is returned with its finished text, and leaves no port bound.
TEST(bouncer, set_up_failures_are_returned_before_anything_is_served) {
    const unsigned short base = free_udp_port(3);
    const std::string held = fmt::format("127.0.0.1:{}", base + 2);
    // The third port of the range is taken.
    Result<udp::socket> holder =
        create_udp_socket(runtime().next_loop().get_executor(),
                          udp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(base + 2)),
                          std::nullopt, std::nullopt);
    ASSERT_TRUE(holder.ok()) << holder.error();

    const std::string not_numeric =
        "\": it must be a numeric IPv4 or IPv6 address without port or brackets, such as 0.0.0.0, 192.0.2.1, :: or ::1";
    struct Case {
        std::string listen;
        std::uint16_t base;
        std::uint16_t sessions;
        std::string error;
        std::error_code code;
    };
    const Case cases[] = {
        {"127.0.0.1", 0, 0, "Port range overflow: base_port 0 + num_sessions 0 exceeds u16::MAX (65535)", {}},
        {"127.0.0.1", 65535, 2, "Port range overflow: base_port 65535 + num_sessions 2 exceeds u16::MAX (65535)", {}},
        {"127.0.0.1", base, 0,
         fmt::format("Port range overflow: base_port {} + num_sessions 0 exceeds u16::MAX (65535)", base), {}},
        {"localhost", base, 3, "Invalid listen address \"localhost" + not_numeric, {}},
        {"1.2.3.4:5", base, 3, "Invalid listen address \"1.2.3.4:5" + not_numeric, {}},
        {"[::1]", base, 3, "Invalid listen address \"[::1]" + not_numeric, {}},
        {"127.0.0.1 ", base, 3, "Invalid listen address \"127.0.0.1 " + not_numeric, {}},
        {"127.0.0.1", base, 3, "Failed to bind " + held + ": Address already in use",
         std::error_code(EADDRINUSE, std::system_category())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Result<int> result = run_server_to_its_end(settings(c.listen, c.base, c.sessions));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(result.code(), c.code);
        // Nothing is bound, not even the ports before the one that failed.
        EXPECT_TRUE(free_on_loopback(base));
        EXPECT_TRUE(free_on_loopback(static_cast<std::uint16_t>(base + 1)));
    }
    // No port of these runs was started (the log may hold start lines of other tests' ports).
    for (const std::string& line : matching("Starting bouncer id")) {
        for (unsigned p : {0u, 65535u, unsigned{base}, base + 1u, base + 2u}) {
            EXPECT_FALSE(line.ends_with(fmt::format(" port={}", p))) << "a port task was started: " << line;
        }
    }
}

TEST(bouncer, start_line_shows_the_settings_and_the_tag_only_when_given) {
    const unsigned short port = free_udp_port();
    struct Case {
        std::optional<std::string> tag;
        OutputMode mode;
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, OutputMode::Verbose,
         fmt::format(" INFO brindel::bouncer: Starting server listen_addr=127.0.0.2 base_port={} num_sessions=1 "
                     "output_mode=verbose",
                     port)},
        {"lab 1", OutputMode::JSON,
         fmt::format(" INFO brindel::bouncer: Starting server listen_addr=127.0.0.2 base_port={} num_sessions=1 "
                     "output_mode=json tag=lab 1",
                     port)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto before = matching("Starting server").size();
        BouncerSettings s = settings("127.0.0.2", port, 1);
        s.tag = c.tag;
        s.output_mode = c.mode;
        // A run of a moment: the server serves its port and then ends by itself.
        s.duration = 1ms;
        const Result<int> ended = run_server_to_its_end(std::move(s));
        ASSERT_TRUE(ended.ok()) << ended.error();
        EXPECT_EQ(ended.value(), 0);
        const auto lines = matching("Starting server");
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_TRUE(matching("81985529216486895").empty());
}

// Whether `count` ports from `base` can be bound on ::1 (false without IPv6).
bool free_on_ipv6_loopback(std::uint16_t base, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const auto r = create_udp_socket(runtime().next_loop().get_executor(),
                                         udp::endpoint(boost::asio::ip::address_v6::loopback(),
                                                       static_cast<std::uint16_t>(base + i)),
                                         std::nullopt, std::nullopt);
        if (!r.ok()) return false;
    }
    return true;
}

// Starts a server with three ports from `base` on `listen`, sends one request
// to each, then ends the run as CTRL+C does, which closes every port.
void expect_answers_on_every_port(const char* listen, int family, std::uint16_t base) {
    const Server server = start_server(settings(listen, base, 3));
    // The last port task's start line: every port is bound and served, and
    // the server's interrupt listener, set up before binding, is in place.
    ASSERT_TRUE(LogCapture::get().wait_for_matching(fmt::format(" port={}", base + 2), 1, 10s));
    Client client(family);
    for (unsigned i = 0; i < 3; ++i) {
        const auto port = static_cast<std::uint16_t>(base + i);
        SCOPED_TRACE(port);
        client.send(request(i, key, 77 + i, 1, 1), port);
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->from, port);
        const DecodeResult decoded = decode(reply->bytes.data(), reply->bytes.size());
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value(), (ProbeDatagram{i, key, 77 + i, base, static_cast<std::uint16_t>(base + 2)}));
    }
    EXPECT_FALSE(server.task.is_finished());

    std::raise(SIGINT);
    const TaskOutcome outcome = wait_task(server.task);
    EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Finished) << outcome.description;
    ASSERT_TRUE(server.result->has_value());
    ASSERT_TRUE((*server.result)->ok()) << (*server.result)->error();
    EXPECT_EQ((*server.result)->value(), 0);
    EXPECT_TRUE(matching("Bouncer task").empty()) << "no port task panicked or was cancelled";
    for (unsigned i = 0; i < 3; ++i) {
        const auto port = static_cast<std::uint16_t>(base + i);
        const auto address = family == AF_INET ? udp::endpoint(boost::asio::ip::address_v4::loopback(), port)
                                               : udp::endpoint(boost::asio::ip::address_v6::loopback(), port);
        EXPECT_TRUE(create_udp_socket(runtime().next_loop().get_executor(), address, std::nullopt, std::nullopt).ok())
            << "port " << port << " is still bound";
    }
}

TEST(bouncer, server_answers_on_every_port_of_its_ipv4_range) {
    expect_answers_on_every_port("127.0.0.1", AF_INET, free_udp_port(3));
}

// A listen address with a colon is an IPv6 address.
TEST(bouncer, server_answers_on_every_port_of_its_ipv6_range) {
    const unsigned short base = free_udp_port(3);
    if (!free_on_ipv6_loopback(base, 3)) GTEST_SKIP() << "no IPv6 loopback, or the ports are taken on ::1";
    expect_answers_on_every_port("::1", AF_INET6, base);
}

}  // namespace
}  // namespace brindel
