// The loop breaker: the repeat of a request just answered, from the same
// source, is dropped and counted as loop_dropped, whatever the other end
// writes in its reply; a retransmission after the window, another source or
// another seq is answered; a flood of other sources grows nothing.

#include "bouncer/repeat_guard.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "received_from.hpp"

#include "bouncer/bouncer_answer.hpp"

namespace brindel {
namespace {

using test::from;
using test::from6;

constexpr std::uint64_t key = 0x0102030405060708;

using Buffer = std::array<std::byte, largest_datagram>;

// seq, key and payload big-endian, then the range low-high and the flags byte.
Buffer request(std::uint64_t seq, std::uint16_t low = 0, std::uint16_t high = 0, std::uint8_t flags = 0) {
    Buffer d{};
    const std::uint64_t words[] = {seq, key, 0x2222222222222222};
    for (int w = 0; w < 3; ++w) {
        for (int b = 0; b < 8; ++b) d[w * 8 + b] = std::byte(words[w] >> (56 - 8 * b));
    }
    d[24] = std::byte(low >> 8);
    d[25] = std::byte(low & 0xff);
    d[26] = std::byte(high >> 8);
    d[27] = std::byte(high & 0xff);
    d[28] = std::byte(flags);
    return d;
}

struct Bouncer {
    PortRules rules{key, 6000, 6019};
    std::unique_ptr<RepeatGuard> repeats = std::make_unique<RepeatGuard>();
    BouncerCounters counters;

    // The length of the reply to `bytes` from `info`; 0 when refused.
    std::size_t take(Buffer bytes, const ReceivedInfo& info, std::size_t size = datagram_size) {
        return answer(1, 6000, bytes, size, info, rules, *repeats, counters).size;
    }
};

// Each row is a datagram sent to port 6000 after the ones above it.
TEST(repeat_guard, a_repeat_of_the_request_answered_from_the_same_source_is_dropped_as_a_loop) {
    struct Step {
        const char* what;
        Buffer bytes;
        ReceivedInfo info;
        std::size_t reply;
        std::uint64_t loop_dropped;  // so far
    };
    const ReceivedInfo peer = from("198.51.100.9", 7000);
    const Step steps[] = {
        {"a forged request from the other bouncer's port is answered", request(5), peer, 32, 0},
        {"that bouncer's plain reply, unmarked as a bouncer of the last release sends it, is not",
         request(5, 7000, 7019), peer, 0, 1},
        {"nor again", request(5, 7000, 7019), peer, 0, 2},
        {"the same request at once, byte for byte, neither", request(5), peer, 0, 3},
        {"the same seq from another port is another source", request(5), from("198.51.100.9", 7001), 32, 3},
        {"the same seq from another address too", request(5), from("198.51.100.10", 7000), 32, 3},
        {"the same request to another address of this host is another request", request(5), [] {
             ReceivedInfo to = from("198.51.100.10", 7000);
             to.have_local = true;
             to.family = AF_INET;
             inet_pton(AF_INET, "192.0.2.1", &to.local4);
             return to;
         }(), 32, 3},
        {"another seq from the first source is a new request", request(6), peer, 32, 3},
        {"and the first seq, once overwritten, is new again", request(5, 7000, 7019), peer, 32, 3},
        {"a repeat over IPv6 as well", request(5, 7000, 7019), from6("2001:db8::9", 7000), 32, 3},
        {"", request(5, 6000, 6019, 0x80), from6("2001:db8::9", 7000), 0, 4},
        {"a repeat of an extended request comes back plain from an old bouncer", [] {
             Buffer b = request(9);
             b[28] = std::byte{0x40};
             b[29] = std::byte{1};
             return b;
         }(), from("198.51.100.11", 7000), 64, 4},
        {"", request(9, 7000, 7019), from("198.51.100.11", 7000), 0, 5},
    };
    Bouncer bouncer;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::size_t size = s.reply == 64 ? extended_size : datagram_size;
        EXPECT_EQ(bouncer.take(s.bytes, s.info, size), s.reply);
        EXPECT_EQ(bouncer.counters.load().loop_dropped, s.loop_dropped);
    }
}

// A walker retransmits its probe or a question with the same bytes a round
// later; the guard answers it once the window has passed, and drops what
// comes sooner without moving the window.
TEST(repeat_guard, an_exact_retransmission_after_the_window_is_answered) {
    Bouncer bouncer;
    const ReceivedInfo walker = from("192.0.2.2", 40000);
    ASSERT_EQ(bouncer.take(request(0), walker), datagram_size);
    const auto answered = std::chrono::steady_clock::now();
    std::size_t reply = 0;
    while (reply == 0 && std::chrono::steady_clock::now() - answered < std::chrono::seconds(10)) {
        reply = bouncer.take(request(0), walker);
        if (reply == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(reply, datagram_size);
    // The coarse clock ticks in a few milliseconds; the window is 100.
    EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(RepeatGuard::window_ms - 20));
    EXPECT_GT(bouncer.counters.load().loop_dropped, 0u);
}

// A sender of many sources overwrites slots and nothing else: the table keeps
// its size, and a source's request is still caught right after it is answered.
TEST(repeat_guard, a_flood_of_sources_grows_nothing_and_leaves_the_next_repeat_caught) {
    static_assert(sizeof(RepeatGuard) < 128 * 1024);
    Bouncer bouncer;
    ReceivedInfo info;
    auto& s = reinterpret_cast<sockaddr_in&>(info.source);
    s.sin_family = AF_INET;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        s.sin_addr.s_addr = htonl(0x0a000000 + i);
        s.sin_port = htons(static_cast<std::uint16_t>(i));
        Buffer bytes = request(i);
        EXPECT_FALSE(bouncer.repeats->repeated(std::span<const std::byte>(bytes.data(), 32), info, 6000));
    }
    const ReceivedInfo peer = from("198.51.100.9", 7000);
    ASSERT_EQ(bouncer.take(request(77), peer), datagram_size);
    EXPECT_EQ(bouncer.take(request(77, 7000, 7019), peer), 0u);
}

}  // namespace
}  // namespace brindel
