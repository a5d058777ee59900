// The one answer both engines' port drivers call: what it counts, what it
// refuses and the reply it writes in place, without sockets.

#include "bouncer/bouncer_answer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace brindel {
namespace {

constexpr std::uint64_t key = 0x0102030405060708;
constexpr std::uint16_t base_port = 6000;
constexpr std::uint16_t end_port = 6009;

// A datagram written out byte by byte: seq, key and payload as big-endian
// 64-bit numbers, then low, high and four reserved bytes.
std::array<std::byte, datagram_size> datagram(std::uint64_t k, std::uint16_t low = 0, std::uint16_t high = 0,
                                              std::uint8_t flags = 0) {
    std::array<std::byte, datagram_size> d{};
    const std::uint64_t words[] = {0x1111111111111111, k, 0x2222222222222222};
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

ReceivedInfo from(const char* address, std::uint16_t port) {
    ReceivedInfo info;
    auto& s = reinterpret_cast<sockaddr_in&>(info.source);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, address, &s.sin_addr);
    info.source_size = sizeof(sockaddr_in);
    return info;
}

TEST(bouncer_answer, answers_valid_requests_in_place_and_counts_every_refusal_by_its_kind) {
    const PortRules rules(key, base_port, end_port);
    struct Case {
        const char* name;
        std::array<std::byte, datagram_size> bytes;
        std::size_t size;
        ReceivedInfo info;
        bool answered;
        // pkts_rcvd, invalid_key, decode_error, loop_dropped
        std::array<std::uint64_t, 4> counts;
    };
    const Case cases[] = {
        {"a valid request", datagram(key), datagram_size, from("192.0.2.7", 40000), true, {1, 0, 0, 0}},
        {"its range and reserved bytes are not looked at", datagram(key, 1, 2), datagram_size,
         from("192.0.2.7", 40000), true, {1, 0, 0, 0}},
        {"a longer datagram is judged by its first 32 bytes", datagram(key), 48, from("192.0.2.7", 40000), true,
         {1, 0, 0, 0}},
        {"another key", datagram(key + 1), datagram_size, from("192.0.2.7", 40000), false, {1, 1, 0, 0}},
        {"a short datagram", datagram(key), 31, from("192.0.2.7", 40000), false, {1, 0, 1, 0}},
        {"from a port of the range on this host", datagram(key), datagram_size, from("127.0.0.1", 6003), false,
         {1, 0, 0, 1}},
        {"from a port of the range on another host", datagram(key), datagram_size, from("192.0.2.7", 6003), true,
         {1, 0, 0, 0}},
        {"from this host below the range", datagram(key), datagram_size, from("127.0.0.1", 5999), true,
         {1, 0, 0, 0}},
        {"a reply of another bouncer, from anywhere", datagram(key, 7000, 7009, 0x80), datagram_size,
         from("192.0.2.7", 7003), false, {1, 0, 0, 1}},
        {"a reply with another key is no request either", datagram(key + 1, 7000, 7009, 0x80), datagram_size,
         from("192.0.2.7", 7003), false, {1, 0, 0, 1}},
        {"other reserved bits are not looked at", datagram(key, 0, 0, 0x7f), datagram_size, from("192.0.2.7", 40000),
         true, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BouncerCounters counters;
        std::array<std::byte, datagram_size> bytes = c.bytes;
        EXPECT_EQ(answer(3, bytes, c.size, c.info, rules, counters), c.answered);
        const BouncerReport r = counters.load();
        EXPECT_EQ((std::array<std::uint64_t, 4>{r.pkts_rcvd, r.invalid_key, r.decode_error, r.loop_dropped}),
                  c.counts);
        EXPECT_EQ(r.pkts_sent, 0u);
        if (c.answered) {
            // The reply is the request's first 24 bytes, then the bouncer's
            // range, the reply mark and zeros.
            std::array<std::byte, datagram_size> expected = c.bytes;
            expected[24] = std::byte{0x17};
            expected[25] = std::byte{0x70};
            expected[26] = std::byte{0x17};
            expected[27] = std::byte{0x79};
            expected[28] = std::byte{0x80};
            expected[29] = expected[30] = expected[31] = std::byte{0};
            EXPECT_EQ(bytes, expected);
        } else {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(bouncer_answer, the_drop_count_is_the_sockets_and_a_sends_outcome_is_counted_once) {
    const PortRules rules(key, base_port, end_port);
    BouncerCounters counters;
    ReceivedInfo info = from("192.0.2.7", 40000);
    info.have_drops = true;
    info.drops = 9;
    std::array<std::byte, datagram_size> bytes = datagram(key);
    ASSERT_TRUE(answer(3, bytes, datagram_size, info, rules, counters));
    reply_sent(3, 0, counters);
    reply_sent(3, ENOBUFS, counters);
    receive_failed(3, ENOMEM, counters);
    const BouncerReport r = counters.load();
    EXPECT_EQ(r.local_drops, 9u);
    EXPECT_EQ(r.pkts_sent, 1u);
    EXPECT_EQ(r.send_error, 1u);
    EXPECT_EQ(r.recv_error, 1u);
}

}  // namespace
}  // namespace brindel
