// The replies a loop holds for their delay, with real sockets on loopback
// and a loop's deadline lists driven by hand: they leave in the order of
// their due times and not before, from the socket they name, counted and
// with their place given back, and no faster than their requests came; a
// port that ends drops its own, counted; one destination holds at most its
// share; without room a reply leaves at once, cut short.

#include "engine/held_replies.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "udp_peer.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t key = 77;

// A port's socket: non-blocking UDP on 127.0.0.1, any port.
struct PortSocket {
    PortSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        socklen_t size = sizeof any;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size);
        port = ntohs(any.sin_port);
    }
    ~PortSocket() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

// A request of `walker` as the port saw it.
ReceivedInfo from(const test::UdpPeer& walker) {
    ReceivedInfo info;
    auto& s = reinterpret_cast<sockaddr_in&>(info.source);
    s.sin_family = AF_INET;
    s.sin_port = htons(walker.port());
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    info.source_size = sizeof(sockaddr_in);
    return info;
}

// An extended reply that answers a delay, numbered `n` in its first byte.
std::array<std::byte, extended_size> reply(std::uint8_t n) {
    std::array<std::byte, extended_size> bytes{};
    bytes[0] = std::byte{n};
    bytes[28] = std::byte{0xe0};
    bytes[29] = std::byte{1};
    bytes[31] = std::byte{ask_delay};
    return bytes;
}

struct Fixture {
    PortRules rules{key, 6000, 6009};
    BouncerCounters counters;
    HeldOwner owner{3, &counters, &rules};
    LoopDeadlines deadlines;
};

// Drives the loop's one timer by hand until nothing is held, for at most ten seconds.
void run_until_sent(LoopDeadlines& deadlines, const HeldReplies& held) {
    const auto limit = Clock::now() + 10s;
    while (held.size() > 0 && Clock::now() < limit) {
        std::this_thread::sleep_until(std::min(deadlines.next(), limit));
        deadlines.expire(Clock::now());
    }
}

TEST(held_replies, replies_leave_in_the_order_they_are_due_and_not_before) {
    Fixture f;
    HeldReplies held(f.deadlines, 16);
    ASSERT_TRUE(held.ready());
    PortSocket port;
    test::UdpPeer walker;
    EXPECT_EQ(f.deadlines.next(), Clock::time_point::max());
    const Clock::time_point start = Clock::now();
    const std::array<Clock::duration, 3> delays{60ms, 20ms, 40ms};
    for (std::uint8_t i = 0; i < delays.size(); ++i) {
        ASSERT_TRUE(f.rules.routes->take_hold());
        held.hold(f.owner, port.fd, reply(i), from(walker), start + delays[i]);
    }
    EXPECT_EQ(held.size(), 3u);
    EXPECT_EQ(f.deadlines.next(), start + 20ms);
    f.deadlines.expire(start);
    EXPECT_FALSE(walker.try_receive()) << "nothing is due yet";

    // Each pass of the loop sends what is due by then, and nothing that is not.
    std::vector<std::uint8_t> arrived;
    const auto limit = start + 10s;
    while (held.size() > 0 && Clock::now() < limit) {
        std::this_thread::sleep_until(f.deadlines.next());
        const Clock::time_point before = Clock::now();
        f.deadlines.expire(before);
        const Clock::time_point after = Clock::now();
        while (arrived.size() < 3) {
            auto got = arrived.size() < 3 - held.size() ? walker.receive() : walker.try_receive();
            if (!got) break;
            const std::uint8_t n = std::to_integer<std::uint8_t>(got->bytes[0]);
            EXPECT_LE(start + delays[n], after) << "reply " << int{n} << " left before its time";
            EXPECT_EQ(got->from, port.port);
            const auto expected = reply(n);
            EXPECT_EQ(got->bytes, std::vector<std::byte>(expected.begin(), expected.end()))
                << "sent as held, still answering the delay";
            arrived.push_back(n);
        }
        for (std::uint8_t n = 0; n < delays.size(); ++n) {
            if (start + delays[n] <= before) {
                EXPECT_NE(std::find(arrived.begin(), arrived.end(), n), arrived.end()) << "reply " << int{n} << " is late";
            }
        }
    }
    EXPECT_EQ(arrived, (std::vector<std::uint8_t>{1, 2, 0}));
    EXPECT_EQ(f.deadlines.next(), Clock::time_point::max());
    EXPECT_EQ(f.counters.pkts_sent.load(), 3u);
    EXPECT_EQ(f.rules.routes->held(), 0u) << "every place given back";
}

TEST(held_replies, many_replies_due_in_any_order_leave_sorted_by_due_time) {
    Fixture f;
    constexpr std::size_t count = 200;
    HeldReplies held(f.deadlines, count);
    PortSocket port;
    test::UdpPeer walker;
    std::vector<std::uint8_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint8_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    // Due in the past, each one microsecond after the one numbered before it,
    // handed in shuffled: one expiry sends them all, in number order.
    const Clock::time_point past = Clock::now() - 1s;
    for (const std::uint8_t n : order) held.hold(f.owner, port.fd, reply(n), from(walker), past + n * 1us);
    EXPECT_EQ(held.size(), count);
    EXPECT_EQ(f.deadlines.next(), past);
    f.deadlines.expire(Clock::now());
    EXPECT_EQ(held.size(), 0u);
    for (std::size_t n = 0; n < count; ++n) {
        const auto got = walker.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes[0], std::byte(n));
    }
}

TEST(held_replies, a_port_that_ends_drops_its_own_replies_unsent_and_counts_them) {
    Fixture f;
    PortRules other_rules{key, 6000, 6009};
    BouncerCounters other_counters;
    const HeldOwner other{4, &other_counters, &other_rules};
    HeldReplies held(f.deadlines, 16);
    PortSocket port;
    test::UdpPeer walker;
    const Clock::time_point later = Clock::now() + 1h;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.rules.routes->take_hold());
    held.hold(f.owner, port.fd, reply(1), from(walker), later);
    held.hold(other, port.fd, reply(2), from(walker), Clock::now() + 30ms);
    held.hold(f.owner, port.fd, reply(3), from(walker), later + 1s);
    held.drop(f.owner);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_FALSE(walker.try_receive()) << "nothing the port held is sent";
    EXPECT_EQ(f.counters.held_dropped.load(), 2u);
    EXPECT_EQ(f.counters.pkts_sent.load(), 0u);
    EXPECT_EQ(f.rules.routes->held(), 0u) << "their places are given back";
    EXPECT_LT(f.deadlines.next(), later) << "the other port's reply is what the loop waits for now";

    run_until_sent(f.deadlines, held);
    const auto last = walker.receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes[0], std::byte{2});
    EXPECT_EQ(last->bytes[31], std::byte{ask_delay});
    EXPECT_EQ(other_counters.pkts_sent.load(), 1u);
    EXPECT_EQ(other_counters.held_dropped.load(), 0u);
}

// Requests 10 ms apart whose delays make them all due at one instant: after
// a burst of destination_burst, their replies leave 10 ms apart again, never
// as one pulse.
TEST(held_replies, replies_due_at_one_instant_leave_no_faster_than_their_requests_came) {
    Fixture f;
    HeldReplies held(f.deadlines, 1024);
    PortSocket port;
    test::UdpPeer walker;
    constexpr std::size_t burst = HeldReplies::destination_burst;
    constexpr std::size_t requests = burst + 24;
    constexpr auto spacing = 10ms;
    const Clock::time_point start = Clock::now();
    const Clock::time_point instant = start + requests * spacing + 200ms;
    for (std::size_t i = 0; i < requests; ++i) {
        std::this_thread::sleep_until(start + i * spacing);
        held.hold(f.owner, port.fd, reply(static_cast<std::uint8_t>(i)), from(walker), instant);
    }
    std::vector<Clock::time_point> arrived;
    const auto limit = Clock::now() + 10s;
    while (arrived.size() < requests && Clock::now() < limit) {
        std::this_thread::sleep_until(std::min(f.deadlines.next(), limit));
        f.deadlines.expire(Clock::now());
        while (auto got = walker.try_receive()) arrived.push_back(Clock::now());
    }
    ASSERT_EQ(arrived.size(), requests);
    EXPECT_GE(arrived.front(), instant);
    // The pace is the requests' mean spacing, which a loaded machine only makes longer.
    for (std::size_t i = burst; i < arrived.size(); ++i) {
        EXPECT_GE(arrived[i] - arrived.front(), (i - burst + 1) * spacing - 5ms) << "reply " << i << " came too soon";
    }
}

// One address's flood of hold requests takes its share of the room, and the
// rest leave at once, refused; another address still has room.
TEST(held_replies, one_destination_holds_at_most_its_share_and_leaves_room_for_others) {
    Fixture f;
    HeldReplies held(f.deadlines, 16384);
    ASSERT_EQ(held.per_destination(), 1024u);
    PortSocket port;
    test::UdpPeer flooded;
    test::UdpPeer walker("127.0.0.2", 0);
    ASSERT_TRUE(walker.bound());
    const Clock::time_point later = Clock::now() + 1h;
    for (int i = 0; i < 1030; ++i) {
        ASSERT_TRUE(f.rules.routes->take_hold());
        held.hold(f.owner, port.fd, reply(static_cast<std::uint8_t>(i)), from(flooded), later);
    }
    EXPECT_EQ(held.size(), 1024u);
    EXPECT_EQ(f.counters.held_refused.load(), 6u);
    for (int i = 1024; i < 1030; ++i) {
        const auto got = flooded.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes[0], std::byte(i & 0xff));
        EXPECT_EQ(got->bytes[31], std::byte{0}) << "a refused reply says it was not held";
    }
    ReceivedInfo other = from(walker);
    reinterpret_cast<sockaddr_in&>(other.source).sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_TRUE(f.rules.routes->take_hold());
    held.hold(f.owner, port.fd, reply(99), other, later);
    EXPECT_EQ(held.size(), 1025u);
    EXPECT_FALSE(walker.try_receive());
    EXPECT_EQ(f.rules.routes->held(), 1025u) << "a refused reply gives its place back once sent";
    held.drop(f.owner);
}

TEST(held_replies, without_room_a_reply_leaves_at_once_cut_short) {
    Fixture f;
    PortSocket port;
    test::UdpPeer walker;
    HeldReplies full(f.deadlines, 1);
    full.hold(f.owner, port.fd, reply(1), from(walker), Clock::now() + 1h);
    full.hold(f.owner, port.fd, reply(2), from(walker), Clock::now() + 1h);
    EXPECT_EQ(full.size(), 1u);
    const auto got = walker.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes[0], std::byte{2});
    EXPECT_EQ(got->bytes[31], std::byte{0});

    LoopDeadlines deadlines;
    HeldReplies none(deadlines, 0);
    EXPECT_FALSE(none.ready());
    none.hold(f.owner, port.fd, reply(3), from(walker), Clock::now() + 1h);
    const auto at_once = walker.receive();
    ASSERT_TRUE(at_once);
    EXPECT_EQ(at_once->bytes[0], std::byte{3});
    EXPECT_EQ(deadlines.next(), Clock::time_point::max());
    EXPECT_EQ(f.counters.pkts_sent.load(), 2u);
}

}  // namespace
}  // namespace brindel
