/*
 * Runs the bouncer's port task and its whole server in the test process and talks to them over
 * real loopback UDP sockets. The fixture spawns a single port task on an ephemeral port, while the
 * free functions start a server from settings. Requests go out through a blocking client, and the
 * tests compare the replies, the shared counters and the captured log lines with what they expect.
 * Counters and log lines are written on other threads, so the tests poll for them instead of
 * reading them once. The log capture is shared by the whole process, so tests pick out their own
 * lines by task id, port or a count taken beforehand.
 */
#include "bouncer.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log.hpp"
#include "process.hpp"
#include "protocol.hpp"
#include "socket_utils.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using Bytes = std::vector<std::byte>;

// Every log line of the test process, without timestamp and colour.
class CapturedLog : public ::testing::Environment {
public:
    void SetUp() override {
        log::detail::Sink sink;
        // Debug level is needed because the start line of a port task and the wrong-key line are
        // both logged at DEBUG, and tests wait for them.
        sink.filter = log::detail::parse_filter("debug", nullptr);
        sink.colour = false;
        sink.write = [](std::string_view line) {
            std::lock_guard lock(mutex());
            // Drop the timestamp and the space after it, and the newline.
            const auto start = line.find(' ') + 1;
            // For "T X\n" the first space is at 1, so start is 2 and the length is 4 - 2 - 1 = 1,
            // which leaves "X". Only one space is dropped, so padding in front of a short level
            // name stays in the stored line.
            lines().emplace_back(line.substr(start, line.size() - start - 1));
        };
        log::detail::install_sink(std::move(sink));
    }

    // Never destroyed: tasks still running at exit may log until the very end.
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    // The reference is handed out without locking: a caller must hold mutex() for as long as it
    // uses it, as the sink and matching() do.
    static std::vector<std::string>& lines() {
        static auto* l = new std::vector<std::string>;
        return *l;
    }
    // The lines that contain `needle`, in the order written.
    static std::vector<std::string> matching(const std::string& needle) {
        // Held until the copies are made, since a sink call on another thread can grow the vector
        // and move its strings. The caller gets copies and needs no lock.
        std::lock_guard lock(mutex());
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.find(needle) != std::string::npos) found.push_back(line);
        return found;
    }
};

// Registered during static initialisation, so the sink is in place before the first test runs.
// GoogleTest takes ownership of the object; the pointer exists only to give the call somewhere to
// run.
[[maybe_unused]] const auto* const captured_log = ::testing::AddGlobalTestEnvironment(new CapturedLog);

// Polls `done` every few milliseconds for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is evaluated at least once, and once more
    // after the last sleep before the wait is given up.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A plain blocking UDP socket on loopback whose receives give up after a second.
class Client {
public:
    explicit Client(int family = AF_INET) : family_(family) {
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        timeval timeout{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Port 0 lets the kernel choose a free port. The same variable is then overwritten by
        // getsockname, which is how the chosen port becomes known for comparison with the sender
        // shown in log lines.
        sockaddr_storage local = loopback(0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), length()), 0);
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        port_ = port_of(local);
    }
    ~Client() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close it a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::uint16_t port() const { return port_; }

    // An empty vector sends a real UDP datagram of length 0, which the refusal test relies on. A
    // failed assertion returns from this method only; the calling test goes on.
    void send(const Bytes& bytes, std::uint16_t to) {
        const sockaddr_storage peer = loopback(to);
        const auto n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer), length());
        ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
    }

    struct Datagram {
        Bytes bytes;
        std::uint16_t from;
    };
    // The next datagram, or nothing after a second.
    std::optional<Datagram> receive() {
        // Larger than the 32 bytes a reply should have, so an overlong reply shows up in the
        // comparison instead of being cut to the expected size.
        Bytes buffer(512);
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        // Only a negative result means nothing came, by timeout or by error. Zero is an empty
        // datagram and is returned as one.
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return Datagram{buffer, port_of(peer)};
    }

private:
    // The kernel is given the size of the family's own address structure, not that of the larger
    // sockaddr_storage that holds it.
    socklen_t length() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
    sockaddr_storage loopback(std::uint16_t port) const {
        sockaddr_storage s{};
        if (family_ == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            // INADDR_LOOPBACK is in host order and has to be converted, whereas in6addr_loopback
            // below is already in network order.
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr = in6addr_loopback;
        }
        return s;
    }
    // Goes by the family stored in the address, not by the client's, so it works for a peer
    // address filled in by the kernel as well.
    static std::uint16_t port_of(const sockaddr_storage& s) {
        return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                            : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
    }

    int family_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// With both port fields left at 0 this is what the tests call a probe; the tracer case fills them
// in.
Bytes request(std::uint64_t seq, std::uint64_t key, std::uint64_t payload, std::uint16_t low = 0,
              std::uint16_t high = 0) {
    Bytes bytes(datagram_size);
    encode(ProbeDatagram{seq, key, payload, low, high}, std::span<std::byte, datagram_size>(bytes.data(), datagram_size));
    return bytes;
}

// The reply a bouncer serving 5000 to 5100 owes `req`: its first 24 bytes,
// then 5000 and 5100 big-endian, then four zero bytes.
Bytes reply_for(const Bytes& req) {
    // `req` must have at least 24 bytes. Its own port fields and reserved bytes start after that
    // and are left out, because the bouncer writes its own values there.
    Bytes bytes(req.begin(), req.begin() + 24);
    // 0x1388 is 5000 and 0x13EC is 5100, the fixture's base_port and end_port; the bytes must
    // change together with those constants.
    for (int b : {0x13, 0x88, 0x13, 0xEC, 0, 0, 0, 0}) bytes.push_back(std::byte(b));
    return bytes;
}

// Comparing hex strings makes a failed expectation print the datagrams in readable form, two
// digits a byte.
std::string hex(const Bytes& bytes) {
    std::string s;
    for (std::byte b : bytes) s += fmt::format("{:02x}", static_cast<unsigned>(b));
    return s;
}

constexpr std::uint64_t key = 0x0123456789ABCDEF;  // logged nowhere: 81985529216486895
constexpr std::uint16_t base_port = 5000;
constexpr std::uint16_t end_port = 5100;

// One port task on a socket bound to 127.0.0.1 with an ephemeral port.
class bouncer_port : public ::testing::Test {
protected:
    void SetUp() override {
        boost::asio::io_context& loop = runtime().next_loop();
        Result<udp::socket> socket = create_udp_socket(
            loop.get_executor(), udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), std::nullopt, std::nullopt);
        ASSERT_TRUE(socket.ok()) << socket.error();
        // Read before the socket is moved into the task below; afterwards the local object no
        // longer has an endpoint to ask.
        port_ = socket.value().local_endpoint().port();
        // The task gets its own shared pointer to the counters the test reads. The lambda is
        // mutable because the captured socket has to be moved out of it.
        task_ = spawn_on(loop, [socket = std::move(socket.value()), c = counters_, p = port_](TaskId id) mutable {
            // The range is passed in separately from the socket, so replies name 5000 to 5100
            // although the task itself listens on an ephemeral port outside any such plan.
            return run_bouncer_port(id, std::move(socket), c, key, base_port, end_port, p);
        });
    }

    void TearDown() override {
        task_.abort();
        // Aborting only asks the task to stop, so the fixture waits for its end before the next
        // test begins. For the test that has already aborted it, the wait is over at once.
        EXPECT_TRUE(eventually([&] { return task_.is_finished(); }));
    }

    // The counts so far, in the order pkts_rcvd, pkts_sent, invalid_key, decode_error, recv_error, send_error.
    std::array<std::uint64_t, 6> counts() const {
        const BouncerReport r = counters_->load();
        return {r.pkts_rcvd, r.pkts_sent, r.invalid_key, r.decode_error, r.recv_error, r.send_error};
    }
    bool counts_reach(const std::array<std::uint64_t, 6>& expected) const {
        // Polls for equality, not for a minimum: a counter that has gone past its expected value
        // never matches and the call fails at the time limit.
        return eventually([&] { return counts() == expected; });
    }
    // This task's log lines.
    std::vector<std::string> task_lines() const { return CapturedLog::matching(fmt::format(" id {} ", task_.id())); }

    // GoogleTest builds a new fixture object for each test, so the counts start from zero every
    // time.
    std::shared_ptr<BouncerCounters> counters_ = std::make_shared<BouncerCounters>();
    std::uint16_t port_ = 0;
    JoinHandle task_;
};

TEST_F(bouncer_port, start_line_names_the_local_address_and_the_port) {
    ASSERT_TRUE(eventually([&] { return !task_lines().empty(); }));
    // Comparing with a one-element vector also checks that the task has logged nothing else so
    // far.
    EXPECT_EQ(task_lines(), std::vector<std::string>{fmt::format(
                                "DEBUG brindel::bouncer: Starting bouncer id {} on 127.0.0.1:{} port={}", task_.id(),
                                port_, port_)});
}

TEST_F(bouncer_port, valid_requests_get_their_first_24_bytes_back_with_the_range) {
    Bytes reserved_set = request(3, key, 0xFEEDFACECAFEBEEF, 1, 2);
    // Fills the last four bytes of the request with a nonzero pattern; reply_for still expects
    // zeros there, so an echo of them would fail the test.
    for (std::size_t i = 28; i < 32; ++i) reserved_set[i] = std::byte{0xA5};
    Bytes long_request = request(99, key, 42, 7, 8);
    // The extra 68 bytes must be neither refused nor echoed: the expected reply stays at 24 + 8 =
    // 32 bytes.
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
        // All requests share one set of counters, so received and sent both equal the number of
        // cases done, and any refusal or error count would break the match.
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
        const char* line;     // {0} the bouncer id, {1} the sender
    };
    const char* short_line =
        "ERROR brindel::bouncer: Bouncer id {0} deserialization failed on packet from {1}, error: buffer too small, "
        "expected at least 32 bytes";
    const Case cases[] = {
        {"20 bytes", Bytes(20, std::byte{1}), 3, short_line},
        {"empty", Bytes{}, 3, short_line},
        {"wrong key", request(5, 4242, 6), 2, "DEBUG brindel::bouncer: Bouncer id {0} invalid key 4242"},
    };
    Client client;
    std::array<std::uint64_t, 6> expected{};
    std::size_t lines = 1;  // the start line
    // The start line has to be in before the loop, or it could arrive later and be taken for the
    // line of a refused datagram.
    ASSERT_TRUE(eventually([&] { return task_lines().size() == lines; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.bytes, port_);
        const Bytes valid = request(11, key, 12);
        client.send(valid, port_);
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(hex(reply->bytes), hex(reply_for(valid)));

        // Each round adds two received and one sent, plus one refusal. The counts run
        // {2,1,0,1,0,0}, then {4,2,0,2,0,0}, and after the wrong key {6,3,1,2,0,0}.
        expected[0] += 2;
        expected[1] += 1;
        expected[c.counter] += 1;
        EXPECT_TRUE(counts_reach(expected));
        const auto all = task_lines();
        // Exactly one new line a round: the refusal logs one and the valid request that follows
        // logs none.
        ASSERT_EQ(all.size(), ++lines);
        // The format is chosen at run time, hence fmt::runtime. Both arguments are passed for
        // every case; fmt ignores the sender where the wrong-key line has no {1}.
        EXPECT_EQ(all.back(), fmt::format(fmt::runtime(c.line), task_.id(), fmt::format("127.0.0.1:{}", client.port())));
    }
    // The refused key 4242 is logged in decimal, so the real key is searched for in decimal too,
    // over all lines captured so far.
    EXPECT_TRUE(CapturedLog::matching("81985529216486895").empty());
}

TEST_F(bouncer_port, each_sender_gets_its_own_reply) {
    Client first, second;
    const Bytes a = request(1, key, 0xAAAA);
    const Bytes b = request(1, key, 0xBBBB);
    // Both requests are under way before either reply is read, and they differ only in payload, so
    // a reply sent to the wrong client shows in its bytes.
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

// Cancellation is how the runtime stops a port task; the aborted receive is
// not a receive error.
TEST_F(bouncer_port, abort_ends_the_task_as_cancelled_and_frees_the_port) {
    // Waiting for the start line makes sure the abort reaches a task that is already running, not
    // one that has yet to begin.
    ASSERT_TRUE(eventually([&] { return !task_lines().empty(); }));
    task_.abort();
    ASSERT_TRUE(eventually([&] { return task_.is_finished(); }));
    const TaskOutcome outcome = task_.wait();
    EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Cancelled) << outcome.description;
    EXPECT_EQ(counts(), (std::array<std::uint64_t, 6>{}));
    EXPECT_EQ(task_lines().size(), 1u) << "only the start line";

    auto& loop = runtime().next_loop();
    // Binding the same port again succeeds only once the task's socket is closed. It is retried,
    // so the close need not coincide with the task being reported finished.
    EXPECT_TRUE(eventually([&] {
        return create_udp_socket(loop.get_executor(), udp::endpoint(boost::asio::ip::address_v4::loopback(), port_),
                                 std::nullopt, std::nullopt)
            .ok();
    }));
}

TEST(bouncer, end_port_of_a_range) {
    struct Case {
        unsigned base, sessions;
        std::optional<std::uint16_t> end;
    };
    // The end is base + sessions - 1, and there is none when the sum exceeds 65535 or is 0. So
    // 65000 + 535 gives 65534, while 65000 + 536 = 65536 gives nothing although its last port
    // would be 65535. No sessions gives an end one below the base, 4999 for 5000, which stands for
    // an empty range.
    const Case cases[] = {
        {5000, 101, 5100}, {65000, 535, 65534}, {65535, 0, 65534}, {65000, 536, std::nullopt},
        {65535, 1, std::nullopt}, {0, 0, std::nullopt}, {5000, 0, 4999}, {0, 1, 0},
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

JoinHandle start_server(BouncerSettings s) {
    // The settings are moved into the task and from there into run_server, so nothing refers to
    // the caller's copy once this returns.
    return spawn([s = std::move(s)](TaskId) mutable { return run_server(std::move(s)); });
}

TEST(bouncer, listen_address_that_is_not_a_numeric_address_fails_the_server_before_binding) {
    const unsigned short port = test::free_udp_port();
    // A host name, an address with a port, a bracketed IPv6 address and a trailing space: the text
    // must be the bare numeric address and nothing more.
    for (const char* listen : {"localhost", "1.2.3.4:5", "[::1]", "127.0.0.1 "}) {
        SCOPED_TRACE(listen);
        const JoinHandle server = start_server(settings(listen, port, 1));
        ASSERT_TRUE(eventually([&] { return server.is_finished(); }));
        const TaskOutcome outcome = server.wait();
        // The failure is reported as the outcome of the server's task, with the message in its
        // description, so the test process itself carries on.
        EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Panicked);
        EXPECT_EQ(outcome.description,
                  fmt::format("task {} panicked with message \"invalid listen address: Invalid argument\"", server.id()));
        // Nothing was bound.
        EXPECT_TRUE(create_udp_socket(runtime().next_loop().get_executor(),
                                      udp::endpoint(boost::asio::ip::address_v4::loopback(), port), std::nullopt,
                                      std::nullopt)
                        .ok());
    }
}

TEST(bouncer, start_line_shows_the_settings_and_the_tag_only_when_given) {
    struct Case {
        std::optional<std::string> tag;
        OutputMode mode;
        const char* line;
    };
    const Case cases[] = {
        {std::nullopt, OutputMode::Verbose,
         "INFO brindel::bouncer: Starting server listen_addr=127.0.0.2 base_port=5000 num_sessions=0 output_mode=verbose"},
        {"lab 1", OutputMode::JSON,
         "INFO brindel::bouncer: Starting server listen_addr=127.0.0.2 base_port=5000 num_sessions=0 output_mode=json "
         "tag=lab 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Other tests in this process start servers too, so the check is for one line more than
        // before, not for a total.
        const auto before = CapturedLog::matching("Starting server").size();
        BouncerSettings s = settings("127.0.0.2", 5000, 0);
        s.tag = c.tag;
        s.output_mode = c.mode;
        // No port to serve: the server binds nothing and ends at once.
        const JoinHandle server = start_server(std::move(s));
        ASSERT_TRUE(eventually([&] { return server.is_finished(); }));
        EXPECT_EQ(server.wait().kind, TaskOutcome::Kind::Finished);
        const auto lines = CapturedLog::matching("Starting server");
        ASSERT_EQ(lines.size(), before + 1);
        // The level takes five columns, so INFO has a space in front that DEBUG and ERROR lines
        // lack. The capture keeps it.
        EXPECT_EQ(lines.back(), std::string(" ") + c.line);
    }
    EXPECT_TRUE(CapturedLog::matching("81985529216486895").empty());
}

// Whether `count` ports from `base` can be bound on ::1 (false without IPv6).
bool free_on_ipv6_loopback(std::uint16_t base, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        // Each socket is closed at the end of its iteration, which leaves the ports free for the
        // server started afterwards.
        const auto r = create_udp_socket(runtime().next_loop().get_executor(),
                                         udp::endpoint(boost::asio::ip::address_v6::loopback(),
                                                       static_cast<std::uint16_t>(base + i)),
                                         std::nullopt, std::nullopt);
        if (!r.ok()) return false;
    }
    return true;
}

// Starts a server with three ports from `base` on `listen` and sends one request to each.
void expect_answers_on_every_port(const char* listen, int family, std::uint16_t base) {
    const JoinHandle server = start_server(settings(listen, base, 3));
    // The last port task's start line: every port is bound and served.
    ASSERT_TRUE(eventually([&] { return !CapturedLog::matching(fmt::format(" port={}", base + 2)).empty(); }));
    Client client(family);
    for (unsigned i = 0; i < 3; ++i) {
        const auto port = static_cast<std::uint16_t>(base + i);
        SCOPED_TRACE(port);
        // The request carries 1 and 1 as its ports, so finding the server's range in the reply
        // shows that it was written there and not echoed.
        client.send(request(i, key, 77 + i, 1, 1), port);
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->from, port);
        const DecodeResult decoded = decode(reply->bytes.data(), reply->bytes.size());
        ASSERT_TRUE(decoded.ok());
        // Sequence, key and payload must come back unchanged, and all three ports must name the
        // same range, base to base + 2, whichever of them was asked.
        EXPECT_EQ(decoded.value(), (ProbeDatagram{i, key, 77 + i, base, static_cast<std::uint16_t>(base + 2)}));
    }
    // Answering does not end the server; its task goes on serving after the last reply.
    EXPECT_FALSE(server.is_finished());
}

TEST(bouncer, server_answers_on_every_port_of_its_ipv4_range) {
    expect_answers_on_every_port("127.0.0.1", AF_INET, test::free_udp_port(3));
}

// A listen address with a colon is an IPv6 address.
TEST(bouncer, server_answers_on_every_port_of_its_ipv6_range) {
    const unsigned short base = test::free_udp_port(3);
    // Without this check, a machine lacking IPv6 would fail the test for a reason that has nothing
    // to do with the bouncer.
    if (!free_on_ipv6_loopback(base, 3)) GTEST_SKIP() << "no IPv6 loopback, or the ports are taken on ::1";
    expect_answers_on_every_port("::1", AF_INET6, base);
}

}  // namespace
}  // namespace brindel
