// The bouncer role of the built program: its fatal set-up errors and the
// report lines of a running bouncer.

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process.hpp"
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
