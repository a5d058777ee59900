// The bouncer role of the built program: its fatal set-up errors and the
// report lines of a running bouncer.

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <span>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process.hpp"
#include "raw_packets.hpp"
#include "udp_peer.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

// The log lines of a run with NO_COLOR set, each without its timestamp.
std::vector<std::string> log_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A request as the walker sends it: seq, key and payload big-endian, the rest zero.
std::array<std::byte, 32> request(std::uint64_t seq, std::uint64_t key) {
    std::array<std::byte, 32> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(7 - i)] = static_cast<std::byte>(seq >> (8 * i));
        bytes[static_cast<std::size_t>(15 - i)] = static_cast<std::byte>(key >> (8 * i));
    }
    return bytes;
}

// The first `size` bytes of `bytes`.
std::span<const std::byte> first(const std::array<std::byte, 32>& bytes, std::size_t size) {
    return std::span<const std::byte>(bytes.data(), size);
}

TEST(bouncer, a_port_held_by_another_socket_ends_the_run_with_status_1) {
    const unsigned short base = free_udp_port(3);
    const std::string held = "127.0.0.1:" + std::to_string(base + 1);
    UdpPeer holder(AF_INET, static_cast<std::uint16_t>(base + 1));
    ASSERT_TRUE(holder.bound());

    const Exit e = run_brindel({"-s", "-k", "1", "-p", std::to_string(base), "-n", "3", "127.0.0.1"}, {"NO_COLOR=1"});
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(has_line(log_lines(e.err), "ERROR brindel::bouncer: Failed to bind " + held + ": Address already in use"))
        << e.err;
    EXPECT_EQ(e.out, "");
}

TEST(bouncer, a_range_beyond_port_65535_ends_the_run_with_status_1) {
    struct Case {
        const char* base;
        const char* sessions;
    };
    for (const Case c : {Case{"65000", "537"}, Case{"65535", "2"}}) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.sessions);
        const Exit e = run_brindel({"-s", "-k", "1", "-p", c.base, "-n", c.sessions, "127.0.0.1"}, {"NO_COLOR=1"});
        EXPECT_EQ(e.status, 1);
        EXPECT_TRUE(has_line(log_lines(e.err), std::string("ERROR brindel::bouncer: Port range overflow: base_port ") +
                                                   c.base + " + num_sessions " + c.sessions +
                                                   " exceeds u16::MAX (65535)"))
            << e.err;
        EXPECT_EQ(e.out, "");
    }
}

TEST(bouncer, a_listen_address_that_does_not_parse_ends_the_run_with_status_1) {
    const std::string port = std::to_string(free_udp_port());
    for (const char* listen : {"localhost", "1.2.3.4:5", "[::1]"}) {
        SCOPED_TRACE(listen);
        const Exit e = run_brindel({"-s", "-k", "1", "-p", port, listen}, {"NO_COLOR=1"});
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.out, "");
        EXPECT_TRUE(has_line(log_lines(e.err), std::string("ERROR brindel::bouncer: Invalid listen address \"") +
                                                   listen +
                                                   "\": it must be a numeric IPv4 or IPv6 address without port or "
                                                   "brackets, such as 0.0.0.0, 192.0.2.1, :: or ::1"))
            << e.err;
    }
}

// Waits until standard output has at least `lines` lines, for at most ten seconds.
bool wait_for_lines(Child& child, std::size_t lines) {
    return child.wait_until([&] { return child.out_lines() >= lines; }, 10s);
}

TEST(bouncer, json_reports_add_up_to_what_was_sent) {
    constexpr std::uint64_t key = 918273645546372819;
    const unsigned short base = free_udp_port(2);
    Child bouncer(brindel_exe(),
                  {"-s", "-k", std::to_string(key), "-p", std::to_string(base), "-n", "2", "-m", "json", "-i", "100",
                   "127.0.0.1"},
                  {"BRINDEL_LOG=debug"});
    // The first report comes after every port was bound.
    ASSERT_TRUE(wait_for_lines(bouncer, 1)) << bouncer.err();

    UdpPeer client;
    const auto one = static_cast<std::uint16_t>(base);
    const auto two = static_cast<std::uint16_t>(base + 1);
    // The refused ones go first: once the last reply is in, all are counted.
    client.send(request(1, key + 1), one);
    client.send(first(request(2, key), 20), two);
    for (std::uint64_t seq = 3; seq <= 5; ++seq) client.send(request(seq, key), one);
    for (std::uint64_t seq = 6; seq <= 7; ++seq) client.send(request(seq, key), two);
    for (int i = 0; i < 5; ++i) {
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value()) << "reply " << i;
        EXPECT_EQ(reply->bytes.size(), 32u) << "reply " << i;
    }

    // Two more reports: the second one was taken after everything was counted.
    ASSERT_TRUE(wait_for_lines(bouncer, bouncer.out_lines() + 2));
    bouncer.send_signal(SIGKILL);
    const Exit e = bouncer.wait(10s);

    std::array<std::uint64_t, 6> sums{};
    const char* names[] = {"pkts_rcvd", "pkts_sent", "invalid_key", "decode_error", "recv_error", "send_error"};
    std::istringstream out(e.out);
    for (std::string line; std::getline(out, line);) {
        SCOPED_TRACE(line);
        rapidjson::Document report;
        report.Parse(line.c_str());
        ASSERT_FALSE(report.HasParseError());
        for (std::size_t i = 0; i < sums.size(); ++i) {
            ASSERT_TRUE(report.HasMember(names[i]) && report[names[i]].IsUint64());
            sums[i] += report[names[i]].GetUint64();
        }
    }
    EXPECT_EQ(sums, (std::array<std::uint64_t, 6>{7, 5, 1, 1, 0, 0}));
    EXPECT_EQ(e.err.find(std::to_string(key)), std::string::npos) << "the key must never be logged";
    EXPECT_NE(e.err.find("invalid key " + std::to_string(key + 1)), std::string::npos) << e.err;
}


// A reply is itself a valid request: a datagram whose source is one of the
// bouncer's own ports on this host would be answered back and forth for ever.
// It is counted and left unanswered; a request from another port of the same
// address is answered as usual.
TEST(bouncer, a_datagram_from_its_own_range_on_this_host_is_never_answered) {
    constexpr std::uint64_t key = 5150;
    const unsigned short base = free_udp_port(3);
    Child bouncer(brindel_exe(), {"-s", "-k", std::to_string(key), "-p", std::to_string(base), "-n", "3", "-m", "json",
                                  "-i", "100", "127.0.0.1"});
    ASSERT_TRUE(wait_for_lines(bouncer, 1)) << bouncer.err();

    // 127.0.0.2 is this host too, and its port base + 1 is in the range.
    UdpPeer spoofed("127.0.0.2", static_cast<std::uint16_t>(base + 1));
    ASSERT_TRUE(spoofed.bound());
    UdpPeer outsider("127.0.0.2", 0);
    ASSERT_TRUE(spoofed.send_to(request(1, key), "127.0.0.1", base));
    ASSERT_TRUE(outsider.send_to(request(2, key), "127.0.0.1", base));
    // The port takes its datagrams in order, and a reply on loopback is queued
    // before sendto returns: once the second is answered, the first was judged.
    ASSERT_TRUE(outsider.receive().has_value());
    EXPECT_FALSE(spoofed.try_receive().has_value());

    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    const std::string last = e.out.substr(e.out.rfind('{'));
    EXPECT_NE(last.find("\"pkts_rcvd\":2,\"pkts_sent\":1,"), std::string::npos) << last;
    EXPECT_NE(last.find("\"loop_dropped\":1,"), std::string::npos) << last;
}

// The totals line of a bouncer's JSON report lines.
std::string totals_line(const std::string& out) { return out.substr(out.rfind('{')); }

// Two bouncers that share a key, as on two hosts (127.0.0.1 and 127.0.0.2):
// one forged request from a port of the second to a port of the first is
// answered once, and the second takes the reply for what it is instead of
// answering it back, which would bounce the datagram between them for ever.
TEST(bouncer, two_bouncers_with_one_key_never_answer_each_others_replies) {
    if (!raw_sockets_allowed()) GTEST_SKIP() << "forging the first datagram needs a raw socket";
    constexpr std::uint64_t key = 5152;
    const unsigned short a = free_udp_port(3);
    const unsigned short b = free_udp_port(3);
    Child first(brindel_exe(), {"-s", "-k", std::to_string(key), "-p", std::to_string(a), "-n", "3", "-m", "json",
                                "-i", "100", "127.0.0.1"});
    Child second(brindel_exe(), {"-s", "-k", std::to_string(key), "-p", std::to_string(b), "-n", "3", "-m", "json",
                                 "-i", "100", "127.0.0.2"});
    ASSERT_TRUE(wait_for_lines(first, 1)) << first.err();
    ASSERT_TRUE(wait_for_lines(second, 1)) << second.err();

    ASSERT_TRUE(send_forged_udp("127.0.0.2", static_cast<std::uint16_t>(b + 1), "127.0.0.1", a, request(1, key)));
    // The second bouncer's report lines show when the reply has come and gone.
    ASSERT_TRUE(second.wait_until([&] { return second.out().find("\"loop_dropped\":1,") != std::string::npos; },
                                  10s))
        << second.out();
    // Had it answered, the first would have answered that in turn, and so on:
    // a few more intervals show nothing more coming.
    ASSERT_TRUE(wait_for_lines(second, second.out_lines() + 3));
    first.send_signal(SIGINT);
    second.send_signal(SIGINT);
    const Exit one = first.wait(20s);
    const Exit two = second.wait(20s);
    EXPECT_NE(totals_line(one.out).find("\"pkts_rcvd\":1,\"pkts_sent\":1,"), std::string::npos) << one.out;
    EXPECT_NE(totals_line(two.out).find("\"pkts_rcvd\":1,\"pkts_sent\":0,"), std::string::npos) << two.out;
    EXPECT_NE(totals_line(two.out).find("\"loop_dropped\":1,"), std::string::npos) << two.out;
}

// Runs `command` with the shell; whether it succeeded.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// An address added while the bouncer runs is this host's from then on: a
// forged request from one of the bouncer's ports at that address is refused
// at once, not answered (its reply would come back to that port).
TEST(bouncer, an_address_added_while_it_runs_is_known_as_its_own) {
    if (!raw_sockets_allowed()) GTEST_SKIP() << "forging datagrams needs a raw socket";
    // A network of this test process's own, which its children share.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    ASSERT_TRUE(shell("ip link set lo up && ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.3/32 dev lo"));
    constexpr std::uint64_t key = 5153;
    const unsigned short base = 40000;
    Child bouncer(brindel_exe(), {"-s", "-k", std::to_string(key), "-p", std::to_string(base), "-n", "3", "-m",
                                  "json", "-i", "100"});
    ASSERT_TRUE(wait_for_lines(bouncer, 1)) << bouncer.err();
    const auto dropped = [&](int n) {
        return bouncer.wait_until(
            [&] { return bouncer.out().find("\"loop_dropped\":" + std::to_string(n) + ",") != std::string::npos; },
            10s);
    };
    // An address it had from the start, and so its list of them is read.
    ASSERT_TRUE(send_forged_udp("10.9.0.3", base + 1, "10.9.0.1", base, request(1, key)));
    ASSERT_TRUE(dropped(1)) << bouncer.out();
    ASSERT_TRUE(shell("ip addr add 10.9.0.2/32 dev lo"));
    ASSERT_TRUE(send_forged_udp("10.9.0.2", base + 1, "10.9.0.1", base, request(2, key)));
    // The port takes its datagrams in order: once a request sent after the
    // forged one is answered, the forged one was judged.
    UdpPeer client("10.9.0.3", 0);
    ASSERT_TRUE(client.send_to(request(3, key), "10.9.0.1", base));
    ASSERT_TRUE(client.receive().has_value());
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(20s);
    EXPECT_NE(totals_line(e.out).find("\"pkts_rcvd\":3,\"pkts_sent\":1,"), std::string::npos) << e.out;
    EXPECT_NE(totals_line(e.out).find("\"loop_dropped\":2,"), std::string::npos) << e.out;
}

// The kernel's count of datagrams dropped at the UDP sockets bound to `port`
// on 127.0.0.1, from /proc/net/udp; -1 when there is none.
long kernel_drops(unsigned short port) {
    std::ifstream table("/proc/net/udp");
    const std::string local = fmt::format("0100007F:{:04X}", port);
    // A port served by one socket per loop has a line per socket.
    long drops = -1;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() >= 13 && f[1] == local) drops = std::max(drops, 0L) + std::stol(f.back());
    }
    return drops;
}

// Drops after the last datagram a port received come with no datagram to
// tell of them; the totals still give the kernel's count.
TEST(bouncer, local_drops_in_the_totals_are_the_kernels_count) {
    constexpr std::uint64_t key = 5154;
    const unsigned short base = free_udp_port(1);
    Child bouncer(brindel_exe(), {"-s", "-k", std::to_string(key), "-p", std::to_string(base), "-m", "json", "-i",
                                  "100", "--recv-buffer", "4096", "127.0.0.1"});
    ASSERT_TRUE(wait_for_lines(bouncer, 1)) << bouncer.err();
    // Stopped, it takes nothing: the first datagrams fill the socket, the rest are dropped.
    bouncer.send_signal(SIGSTOP);
    UdpPeer client;
    for (std::uint64_t seq = 1; seq <= 200; ++seq) client.send(request(seq, key), base);
    const long dropped = kernel_drops(base);
    bouncer.send_signal(SIGCONT);
    ASSERT_GT(dropped, 0);
    // It answers what the socket held, and then all it took is counted.
    for (long answered = 0; answered < 200 - dropped; ++answered) ASSERT_TRUE(client.receive().has_value()) << answered;
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(totals_line(e.out).find(fmt::format("\"local_drops\":{},", dropped)), std::string::npos)
        << "kernel: " << dropped << "\n" << totals_line(e.out);
}

// The UDP sockets bound to `port` on 127.0.0.1, from /proc/net/udp.
int udp_sockets_on(unsigned short port) {
    std::ifstream table("/proc/net/udp");
    const std::string local = fmt::format("0100007F:{:04X}", port);
    int count = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot;
        std::string address;
        if (fields >> slot >> address && address == local) ++count;
    }
    return count;
}

// An extended request for the bouncer's totals, and the two counts of its reply.
std::array<std::byte, 64> totals_request(std::uint64_t seq, std::uint64_t key) {
    std::array<std::byte, 64> bytes{};
    const auto plain = request(seq, key);
    std::copy(plain.begin(), plain.end(), bytes.begin());
    bytes[28] = std::byte{0x40};
    bytes[29] = std::byte{1};
    bytes[31] = std::byte{0x40};
    return bytes;
}
std::pair<std::uint32_t, std::uint32_t> totals_of(const std::vector<std::byte>& reply) {
    auto word = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(reply.at(at + i));
        return v;
    };
    return {word(52), word(56)};
}

// With four worker threads each port is served by four sockets, one per
// loop, among which the kernel spreads the flows of many clients; every
// request is answered from the port it was sent to, the bouncer's own
// totals count every socket, and the summary's counts of a port are exact.
TEST(bouncer, a_port_served_by_several_loops_answers_and_counts_exactly) {
    constexpr std::uint64_t key = 5160;
    const unsigned short base = free_udp_port(2);
    const std::string summary = ::testing::TempDir() + "port_group_" + std::to_string(::getpid()) + ".json";
    Child bouncer(brindel_exe(),
                  {"-s", "-k", std::to_string(key), "-p", std::to_string(base), "-n", "2", "-m", "json", "-i", "100",
                   "--summary", summary, "127.0.0.1"},
                  {"BRINDEL_WORKER_THREADS=4", "NO_COLOR=1"});
    ASSERT_TRUE(bouncer.wait_for_err("Serving each port with 4 sockets, one per worker thread, in a SO_REUSEPORT group",
                                     10s))
        << bouncer.err();
    ASSERT_TRUE(wait_for_lines(bouncer, 1)) << bouncer.err();
    EXPECT_EQ(udp_sockets_on(base), 4);
    EXPECT_EQ(udp_sockets_on(static_cast<unsigned short>(base + 1)), 4);

    // 32 flows to each port: all four sockets of a port take some, but for a chance of 4^-31.
    constexpr int clients = 32;
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int c = 0; c < clients; ++c) peers.push_back(std::make_unique<UdpPeer>());
    for (auto& peer : peers) {
        for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(peer->send(request(seq, key), base));
        ASSERT_TRUE(peer->send(request(4, key), static_cast<std::uint16_t>(base + 1)));
    }
    for (int c = 0; c < clients; ++c) {
        int from_base = 0;
        for (int r = 0; r < 4; ++r) {
            const auto reply = peers[c]->receive();
            ASSERT_TRUE(reply.has_value()) << "client " << c << " reply " << r;
            from_base += reply->from == base ? 1 : 0;
        }
        EXPECT_EQ(from_base, 3) << "client " << c;
    }
    // The totals count what every socket took: the 128 requests and the question itself.
    ASSERT_TRUE(peers[0]->send(totals_request(9, key), static_cast<std::uint16_t>(base + 1)));
    const auto totals = peers[0]->receive();
    ASSERT_TRUE(totals.has_value());
    ASSERT_EQ(totals->bytes.size(), 64u);
    EXPECT_EQ(totals->bytes[31], std::byte{0x40});
    EXPECT_EQ(totals_of(totals->bytes), (std::pair<std::uint32_t, std::uint32_t>{4 * clients + 1, 0}));

    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(20s);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_NE(totals_line(e.out).find(fmt::format("\"pkts_rcvd\":{},\"pkts_sent\":{},", 4 * clients + 1,
                                                  4 * clients + 1)),
              std::string::npos)
        << totals_line(e.out);
    std::ifstream file(summary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(summary.c_str());
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_TRUE(doc.IsObject()) << text;
    const auto& ports = doc["ports"];
    ASSERT_EQ(ports.Size(), 2u) << text;
    EXPECT_EQ(ports[0]["port"].GetUint(), base);
    EXPECT_EQ(ports[0]["rcvd"].GetUint64(), 3u * clients);
    EXPECT_EQ(ports[0]["sent"].GetUint64(), 3u * clients);
    EXPECT_EQ(ports[1]["port"].GetUint(), base + 1u);
    EXPECT_EQ(ports[1]["rcvd"].GetUint64(), clients + 1u);
    EXPECT_EQ(ports[1]["sent"].GetUint64(), clients + 1u);
}

// A port served by a group is bound alone first: a second bouncer on the
// same port is refused as it was before the groups, and does not join.
TEST(bouncer, a_second_bouncer_cannot_join_the_sockets_of_a_served_port) {
    const unsigned short base = free_udp_port(1);
    Child first(brindel_exe(), {"-s", "-k", "1", "-p", std::to_string(base), "-m", "json", "-i", "100", "127.0.0.1"},
                {"BRINDEL_WORKER_THREADS=3"});
    ASSERT_TRUE(wait_for_lines(first, 1)) << first.err();
    const Exit second = run_brindel({"-s", "-k", "1", "-p", std::to_string(base), "127.0.0.1"},
                                    {"NO_COLOR=1", "BRINDEL_WORKER_THREADS=3"});
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(has_line(log_lines(second.err), fmt::format("ERROR brindel::bouncer: Failed to bind 127.0.0.1:{}: "
                                                            "Address already in use",
                                                            base)))
        << second.err;
    EXPECT_EQ(udp_sockets_on(base), 3);
    first.send_signal(SIGINT);
    EXPECT_EQ(first.wait(20s).status, 0);
}

// A bouncer on the wildcard address answers from the address it was asked on,
// which the walker checks; from another address of the host the reply would
// be ignored.
TEST(bouncer, answers_from_the_address_the_request_was_sent_to) {
    constexpr std::uint64_t key = 5151;
    const unsigned short base = free_udp_port(1);
    Child bouncer(brindel_exe(), {"-s", "-k", std::to_string(key), "-p", std::to_string(base), "-m", "json"});
    ASSERT_TRUE(wait_for_lines(bouncer, 1)) << bouncer.err();
    UdpPeer client("127.0.0.1", 0);
    for (const char* asked : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
        SCOPED_TRACE(asked);
        ASSERT_TRUE(client.send_to(request(7, key), asked, base));
        const auto reply = client.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->from_address, asked);
        EXPECT_EQ(reply->from, base);
    }
    bouncer.send_signal(SIGINT);
    EXPECT_EQ(bouncer.wait(20s).status, 0);
}

// The last port of the range may be 65535 itself.
TEST(bouncer, serves_a_range_that_ends_at_port_65535) {
    constexpr std::uint64_t key = 5152;
    {
        const UdpPeer holder(AF_INET, 65535);
        if (!holder.bound()) GTEST_SKIP() << "port 65535 is in use";
    }
    UdpPeer probe_port;
    Child bouncer(brindel_exe(), {"-s", "-k", std::to_string(key), "-p", "65535", "-n", "1", "-m", "json", "127.0.0.1"});
    ASSERT_TRUE(wait_for_lines(bouncer, 1)) << bouncer.err();
    ASSERT_TRUE(probe_port.send(request(1, key), 65535));
    const auto reply = probe_port.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->from, 65535);
    bouncer.send_signal(SIGINT);
    EXPECT_EQ(bouncer.wait(20s).status, 0);
}

}  // namespace
}  // namespace brindel::test
