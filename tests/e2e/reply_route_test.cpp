// The bouncer of the built program holding replies for the delay a request
// asks and sending them from the port a request names, on loopback: when
// each reply leaves, from which port, what it says it answered, and what the
// bouncer counts when it refuses (held_refused in its JSON lines). The
// requests are written out byte by byte, as a walker of this version sends them.

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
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
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t key = 6161;
constexpr std::uint16_t ask_delay = 0x0008;
constexpr std::uint16_t ask_other_port = 0x0010;

// An extended request numbered `seq`: seq, key and payload big-endian, the
// extension flag and version 1, `asks`, the reply port at 34 and the delay at 36.
std::array<std::byte, 64> request(std::uint64_t seq, std::uint16_t asks, std::uint32_t delay_ms,
                                  std::uint16_t reply_port = 0) {
    std::array<std::byte, 64> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(7 - i)] = static_cast<std::byte>(seq >> (8 * i));
        bytes[static_cast<std::size_t>(15 - i)] = static_cast<std::byte>(key >> (8 * i));
        bytes[static_cast<std::size_t>(23 - i)] = static_cast<std::byte>(0x5a5a5a5a5a5a5a5aULL >> (8 * i));
    }
    bytes[28] = std::byte{0x40};
    bytes[29] = std::byte{1};
    bytes[30] = std::byte(asks >> 8);
    bytes[31] = std::byte(asks & 0xff);
    bytes[34] = std::byte(reply_port >> 8);
    bytes[35] = std::byte(reply_port & 0xff);
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(36 + i)] = std::byte((delay_ms >> (24 - 8 * i)) & 0xff);
    return bytes;
}

std::uint64_t seq_of(const UdpPeer::Datagram& d) {
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = (seq << 8) | std::to_integer<std::uint64_t>(d.bytes[static_cast<std::size_t>(i)]);
    return seq;
}

// The asks a reply says it answered; 0 for a reply of the plain wire.
std::uint16_t answered(const UdpPeer::Datagram& d) {
    if (d.bytes.size() < 64) return 0;
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(d.bytes[30]) << 8 | std::to_integer<unsigned>(d.bytes[31]));
}

std::vector<std::string> bouncer_args(unsigned short base, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-s", "-k", std::to_string(key), "-p", std::to_string(base), "-n", "4",
                                     "-m", "json", "-i", "100", "127.0.0.1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The bouncer's totals line, parsed, after SIGINT.
rapidjson::Document totals_after_sigint(Child& bouncer) {
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    rapidjson::Document totals;
    totals.Parse(e.out.substr(e.out.rfind('{')).c_str());
    EXPECT_TRUE(totals.IsObject() && totals.HasMember("held_refused")) << e.out;
    return totals;
}

TEST(reply_route_e2e, a_held_reply_leaves_after_its_delay_from_the_same_port) {
    const unsigned short base = free_udp_port(4);
    Child bouncer(brindel_exe(), bouncer_args(base));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    UdpPeer walker;
    const auto port = static_cast<std::uint16_t>(base + 1);
    const Clock::time_point sent = Clock::now();
    // Asked in another order than they are due.
    const std::array<std::uint32_t, 3> delays{600, 200, 400};
    for (std::uint64_t i = 0; i < delays.size(); ++i) ASSERT_TRUE(walker.send(request(i, ask_delay, delays[i]), port));
    for (const std::uint64_t expected : {1, 2, 0}) {
        const auto reply = walker.receive();
        ASSERT_TRUE(reply);
        const auto after = Clock::now() - sent;
        EXPECT_EQ(seq_of(*reply), expected);
        EXPECT_GE(after, std::chrono::milliseconds(delays[expected]));
        EXPECT_EQ(reply->from, port);
        EXPECT_EQ(reply->bytes.size(), 64u);
        EXPECT_EQ(answered(*reply), ask_delay);
    }
    const rapidjson::Document totals = totals_after_sigint(bouncer);
    EXPECT_EQ(totals["pkts_rcvd"].GetUint64(), 3u);
    EXPECT_EQ(totals["pkts_sent"].GetUint64(), 3u);
    EXPECT_EQ(totals["held_refused"].GetUint64(), 0u);
}

// A delay beyond --max-delay, and one more reply than --max-held: each
// leaves at once, says so, and is counted.
TEST(reply_route_e2e, a_delay_too_long_or_one_too_many_is_refused_and_counted) {
    const unsigned short base = free_udp_port(4);
    Child bouncer(brindel_exe(), bouncer_args(base, {"--max-delay", "2", "--max-held", "2"}));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    UdpPeer walker;
    const auto port = static_cast<std::uint16_t>(base);
    ASSERT_TRUE(walker.send(request(1, ask_delay, 2001), port));
    auto refused = walker.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(seq_of(*refused), 1u);
    EXPECT_EQ(answered(*refused), 0u);

    ASSERT_TRUE(walker.send(request(2, ask_delay, 1500), port));
    ASSERT_TRUE(walker.send(request(3, ask_delay, 1500), port));
    ASSERT_TRUE(walker.send(request(4, ask_delay, 1500), port));
    // It comes before the two held ones, which are due 1.5 s later.
    auto at_once = walker.receive();
    ASSERT_TRUE(at_once);
    EXPECT_EQ(seq_of(*at_once), 4u) << "the third to be held finds no room";
    EXPECT_EQ(answered(*at_once), 0u);
    for (const std::uint64_t expected : {2, 3}) {
        const auto held = walker.receive();
        ASSERT_TRUE(held);
        EXPECT_EQ(seq_of(*held), expected);
        EXPECT_EQ(answered(*held), ask_delay);
    }
    // The places are free again.
    ASSERT_TRUE(walker.send(request(5, ask_delay, 100), port));
    const auto again = walker.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(answered(*again), ask_delay);

    const rapidjson::Document totals = totals_after_sigint(bouncer);
    EXPECT_EQ(totals["held_refused"].GetUint64(), 2u);
    EXPECT_EQ(totals["pkts_sent"].GetUint64(), 5u);
}

TEST(reply_route_e2e, a_reply_leaves_from_the_port_of_the_range_it_names) {
    const unsigned short base = free_udp_port(4);
    Child bouncer(brindel_exe(), bouncer_args(base));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    UdpPeer walker;
    const auto asked = static_cast<std::uint16_t>(base);
    struct Case {
        const char* name;
        std::uint16_t reply_port;
        std::uint32_t delay_ms;
        std::uint16_t from;
        std::uint16_t answered;
    };
    const Case cases[] = {
        {"the last port of the range", static_cast<std::uint16_t>(base + 3), 0, static_cast<std::uint16_t>(base + 3),
         ask_other_port},
        {"the port asked", asked, 0, asked, ask_other_port},
        {"a port past the range: from the port asked", static_cast<std::uint16_t>(base + 4), 0, asked, 0},
        {"held, then from another port", static_cast<std::uint16_t>(base + 2), 150,
         static_cast<std::uint16_t>(base + 2), ask_other_port | ask_delay},
    };
    std::uint64_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t asks = c.delay_ms > 0 ? ask_other_port | ask_delay : ask_other_port;
        ASSERT_TRUE(walker.send(request(++seq, asks, c.delay_ms, c.reply_port), asked));
        const auto reply = walker.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(seq_of(*reply), seq);
        EXPECT_EQ(reply->from, c.from);
        EXPECT_EQ(reply->from_address, "127.0.0.1");
        EXPECT_EQ(answered(*reply), c.answered);
    }
    const rapidjson::Document totals = totals_after_sigint(bouncer);
    EXPECT_EQ(totals["pkts_sent"].GetUint64(), seq);
}

// The datagrams the bouncer's JSON lines have counted so far: each line counts its interval.
std::uint64_t received_so_far(const std::string& out) {
    std::uint64_t sum = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("\"pkts_rcvd\":");
        if (at == std::string::npos || line.find("\"final\":true") != std::string::npos) continue;
        sum += std::stoull(line.substr(at + 12));
    }
    return sum;
}

// A flood of hold requests from one address takes that address's share of
// --max-held, not all of it: a walker at another address still has its
// replies held, and can measure how long a firewall keeps idle flows.
TEST(reply_route_e2e, a_flood_of_hold_requests_from_one_address_leaves_room_for_a_walker) {
    const unsigned short base = free_udp_port(4);
    Child bouncer(brindel_exe(), bouncer_args(base, {"--max-held", "2048"}));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    UdpPeer flood("127.0.0.2", 0);
    ASSERT_TRUE(flood.bound());
    const auto port = static_cast<std::uint16_t>(base);
    // In batches that the port's socket has room for, each taken before the next.
    constexpr std::uint64_t flooded = 2100;
    for (std::uint64_t seq = 1; seq <= flooded; ++seq) {
        ASSERT_TRUE(flood.send(request(seq, ask_delay, 600000), port));
        if (seq % 100 == 0 || seq == flooded) {
            ASSERT_TRUE(bouncer.wait_until([&] { return received_so_far(bouncer.out()) >= seq; }, 20s)) << seq;
        }
    }
    UdpPeer walker;
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(walker.send(request(1, ask_delay, 300), port));
    const auto reply = walker.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(answered(*reply), ask_delay) << "the walker's reply was held";
    EXPECT_GE(Clock::now() - asked, 300ms);

    const rapidjson::Document totals = totals_after_sigint(bouncer);
    // One engine loop serves the port, and holds 1024 for the flooding address.
    EXPECT_EQ(totals["held_refused"].GetUint64(), flooded - 1024);
    EXPECT_EQ(totals["held_dropped"].GetUint64(), 1024u);
}

// A bouncer that ends drops what it holds and counts it: sent together, the
// replies would leave as one pulse, faster than their requests came.
TEST(reply_route_e2e, a_bouncer_that_ends_drops_its_held_replies_and_counts_them) {
    const unsigned short base = free_udp_port(4);
    Child bouncer(brindel_exe(), bouncer_args(base));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    UdpPeer walker;
    const auto port = static_cast<std::uint16_t>(base + 2);
    for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(walker.send(request(seq, ask_delay, 600000), port));
    // A port takes its datagrams in order: once this one is answered, the three are held.
    ASSERT_TRUE(walker.send(request(4, 0, 0), port));
    const auto unheld = walker.receive();
    ASSERT_TRUE(unheld);
    EXPECT_EQ(seq_of(*unheld), 4u);
    const rapidjson::Document totals = totals_after_sigint(bouncer);
    EXPECT_EQ(totals["pkts_rcvd"].GetUint64(), 4u);
    EXPECT_EQ(totals["pkts_sent"].GetUint64(), 1u);
    EXPECT_EQ(totals["held_dropped"].GetUint64(), 3u);
    EXPECT_FALSE(walker.try_receive()) << "nothing held was sent";
}

// A bouncer of the plain wire (or of an earlier version) answers the same
// requests with the plain 32-byte reply, at once, from the port asked.
TEST(reply_route_e2e, a_bouncer_of_the_plain_wire_answers_at_once_from_the_port_asked) {
    const unsigned short base = free_udp_port(4);
    Child bouncer(brindel_exe(), bouncer_args(base, {"--plain-wire"}));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    UdpPeer walker;
    // Held for 5 s it would come too late for receive(), which waits five seconds.
    ASSERT_TRUE(walker.send(request(1, ask_delay | ask_other_port, 60000, static_cast<std::uint16_t>(base + 1)),
                            static_cast<std::uint16_t>(base)));
    const auto reply = walker.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes.size(), 32u);
    EXPECT_EQ(reply->from, base);
    const rapidjson::Document totals = totals_after_sigint(bouncer);
    EXPECT_EQ(totals["held_refused"].GetUint64(), 0u);
}

}  // namespace
}  // namespace brindel::test
