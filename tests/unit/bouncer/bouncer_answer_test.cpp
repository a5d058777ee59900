// The one answer both engines' port drivers call: what it counts, what it
// refuses and the reply it writes in place, without sockets.

#include "bouncer/bouncer_answer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "received_from.hpp"

namespace brindel {
namespace {

using test::from;
using test::from6;

constexpr std::uint64_t key = 0x0102030405060708;
constexpr std::uint16_t base_port = 6000;
constexpr std::uint16_t end_port = 6009;

// A datagram written out byte by byte: seq, key and payload as big-endian
// 64-bit numbers, then low, high and four reserved bytes, in a buffer with
// room for the largest datagram (what follows the first 32 bytes is 0xee).
using Buffer = std::array<std::byte, largest_datagram>;
Buffer datagram(std::uint64_t k, std::uint16_t low = 0, std::uint16_t high = 0, std::uint8_t flags = 0) {
    Buffer d{};
    for (std::size_t i = datagram_size; i < d.size(); ++i) d[i] = std::byte{0xee};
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

// `request` made extended: the flag, `version`, `asks` and the port asked about, then zeros.
Buffer extended(Buffer request, std::uint8_t version, std::uint16_t asks, std::uint16_t tally_port = 0) {
    request[28] = std::byte{0x40};
    request[29] = std::byte{version};
    request[30] = std::byte(asks >> 8);
    request[31] = std::byte(asks & 0xff);
    request[32] = std::byte(tally_port >> 8);
    request[33] = std::byte(tally_port & 0xff);
    for (std::size_t i = 34; i < request.size(); ++i) request[i] = std::byte{0};
    return request;
}

// A table of requests answered that has seen none: each call of answer() in
// these tests is judged on its own, as if it came first.
struct Fresh {
    std::unique_ptr<RepeatGuard> guard = std::make_unique<RepeatGuard>();
    operator RepeatGuard&() { return *guard; }
};

TEST(bouncer_answer, answers_valid_requests_in_place_and_counts_every_refusal_by_its_kind) {
    struct Case {
        const char* name;
        Buffer bytes;
        std::size_t size;
        ReceivedInfo info;
        std::size_t reply;  // its length; 0 for none
        // pkts_rcvd, invalid_key, decode_error, loop_dropped
        std::array<std::uint64_t, 4> counts;
    };
    const Case cases[] = {
        {"a valid request", datagram(key), datagram_size, from("192.0.2.7", 40000), 32, {1, 0, 0, 0}},
        {"its range and reserved bytes are not looked at", datagram(key, 1, 2), datagram_size,
         from("192.0.2.7", 40000), 32, {1, 0, 0, 0}},
        {"a longer datagram is judged by its first 32 bytes", datagram(key), 48, from("192.0.2.7", 40000), 32,
         {1, 0, 0, 0}},
        {"another key", datagram(key + 1), datagram_size, from("192.0.2.7", 40000), 0, {1, 1, 0, 0}},
        {"a short datagram", datagram(key), 31, from("192.0.2.7", 40000), 0, {1, 0, 1, 0}},
        {"from a port of the range on this host", datagram(key), datagram_size, from("127.0.0.1", 6003), 0,
         {1, 0, 0, 1}},
        {"from a port of the range on another host", datagram(key), datagram_size, from("192.0.2.7", 6003), 32,
         {1, 0, 0, 0}},
        {"from this host below the range", datagram(key), datagram_size, from("127.0.0.1", 5999), 32,
         {1, 0, 0, 0}},
        {"a reply of another bouncer, from anywhere", datagram(key, 7000, 7009, 0x80), datagram_size,
         from("192.0.2.7", 7003), 0, {1, 0, 0, 1}},
        {"a reply with another key is no request either", datagram(key + 1, 7000, 7009, 0x80), datagram_size,
         from("192.0.2.7", 7003), 0, {1, 0, 0, 1}},
        {"other reserved bits are not looked at", datagram(key, 0, 0, 0x7f), datagram_size, from("192.0.2.7", 40000),
         32, {1, 0, 0, 0}},
        {"the extension flag on fewer than 64 bytes gets the plain reply", datagram(key, 0, 0, 0x40), 63,
         from("192.0.2.7", 40000), 32, {1, 0, 0, 0}},
    };
    // Both wires answer every request that is not extended with the same 32 bytes.
    for (const Wire wire : {Wire::Extended, Wire::Plain}) {
        const PortRules rules(key, base_port, end_port, wire);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wire == Wire::Plain ? ", plain wire" : ""));
            BouncerCounters counters;
            Buffer bytes = c.bytes;
            EXPECT_EQ(answer(3, 6002, bytes, c.size, c.info, rules, Fresh{}, counters).size, c.reply);
            const BouncerReport r = counters.load();
            EXPECT_EQ((std::array<std::uint64_t, 4>{r.pkts_rcvd, r.invalid_key, r.decode_error, r.loop_dropped}),
                      c.counts);
            EXPECT_EQ(r.pkts_sent, 0u);
            if (c.reply != 0) {
                // The reply is the request's first 24 bytes, then the bouncer's
                // range, the reply mark and zeros; nothing after them is touched.
                Buffer expected = c.bytes;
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
}

TEST(bouncer_answer, the_drop_count_is_the_sockets_and_a_sends_outcome_is_counted_once) {
    const PortRules rules(key, base_port, end_port);
    BouncerCounters counters;
    ReceivedInfo info = from("192.0.2.7", 40000);
    info.have_drops = true;
    info.drops = 9;
    Buffer bytes = datagram(key);
    ASSERT_EQ(answer(3, 6000, bytes, datagram_size, info, rules, Fresh{}, counters).size, datagram_size);
    reply_sent(3, 0, counters);
    reply_sent(3, ENOBUFS, counters);
    receive_failed(3, ENOMEM, counters);
    const BouncerReport r = counters.load();
    EXPECT_EQ(r.local_drops, 9u);
    EXPECT_EQ(r.pkts_sent, 1u);
    EXPECT_EQ(r.send_error, 1u);
    EXPECT_EQ(r.recv_error, 1u);
}

// The reply to an extended request, byte by byte: the request's first 24
// bytes, the range, flags 0xe0, the version and asks answered, then the block.
TEST(bouncer_answer, an_extended_request_of_64_bytes_gets_an_extended_reply_of_64) {
    struct Case {
        const char* name;
        Buffer request;
        std::size_t size;
        ReceivedInfo info;
        Wire wire;
        std::size_t reply;
        // Bytes 28 to 63 of the reply, when it is extended.
        std::vector<int> tail;
    };
    const std::vector<int> plain_tail;
    auto block = [](std::vector<int> head, std::vector<int> rest) {
        head.insert(head.end(), rest.begin(), rest.end());
        head.resize(36, 0);
        return head;
    };
    const Case cases[] = {
        {"the source it came from, IPv4", extended(datagram(key), 1, ask_source), 64, from("192.0.2.7", 40000),
         Wire::Extended, 64, block({0xe0, 1, 0, 1, 4, 0, 0x9c, 0x40, 192, 0, 2, 7}, {})},
        {"the source it came from, IPv6", extended(datagram(key), 1, ask_source), 64,
         from6("2001:db8::1:2", 40001), Wire::Extended, 64,
         block({0xe0, 1, 0, 1, 6, 0, 0x9c, 0x41, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, {})},
        {"a request of a later version is answered in this one, with the asks it knows",
         extended(datagram(key), 9, 0x8000 | ask_source), 64, from("192.0.2.7", 40000), Wire::Extended, 64,
         block({0xe0, 1, 0, 1, 4, 0, 0x9c, 0x40, 192, 0, 2, 7}, {})},
        {"no asks", extended(datagram(key), 1, 0), 64, from("192.0.2.7", 40000), Wire::Extended, 64,
         block({0xe0, 1, 0, 0}, {})},
        {"a longer request still gets 64 bytes", extended(datagram(key), 1, 0), 100, from("192.0.2.7", 40000),
         Wire::Extended, 64, block({0xe0, 1, 0, 0}, {})},
        {"counts of a port outside the range: none kept", extended(datagram(key), 1, ask_tally, 7000), 64,
         from("192.0.2.7", 40000), Wire::Extended, 64, block({0xe0, 1, 0, 4}, {})},
        {"version 0 is no extension", extended(datagram(key), 0, ask_source), 64, from("192.0.2.7", 40000),
         Wire::Extended, 32, plain_tail},
        {"the plain wire answers no extension", extended(datagram(key), 1, ask_source), 64,
         from("192.0.2.7", 40000), Wire::Plain, 32, plain_tail},
        {"an extended request with another key", extended(datagram(key + 1), 1, ask_source), 64,
         from("192.0.2.7", 40000), Wire::Extended, 0, plain_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PortRules rules(key, base_port, end_port, c.wire);
        BouncerCounters counters;
        Buffer bytes = c.request;
        ASSERT_EQ(answer(3, 6002, bytes, c.size, c.info, rules, Fresh{}, counters).size, c.reply);
        if (c.reply == 0) continue;
        Buffer expected = c.request;
        const int range[] = {0x17, 0x70, 0x17, 0x79};
        for (int i = 0; i < 4; ++i) expected[24 + i] = std::byte(range[i]);
        if (c.tail.empty()) {
            // The plain reply: the reply mark, zeros, and the rest of the request untouched.
            expected[28] = std::byte{0x80};
            expected[29] = expected[30] = expected[31] = std::byte{0};
        } else {
            for (std::size_t i = 0; i < c.tail.size(); ++i) expected[28 + i] = std::byte(c.tail[i]);
        }
        EXPECT_EQ(bytes, expected);
        EXPECT_EQ(counters.load().pkts_rcvd, 1u);
    }
}

// A walker's counts through answer(): it begins with the key, its plain
// requests count on their own port, and another port tells them.
TEST(bouncer_answer, a_walker_that_began_gets_the_counts_of_its_plain_requests_through_another_port) {
    const PortRules rules(key, base_port, end_port);
    BouncerCounters counters;
    auto ask = [&](const Buffer& request, std::size_t size, const ReceivedInfo& info, std::uint16_t port) {
        Buffer bytes = request;
        const std::size_t n = answer(3, port, bytes, size, info, rules, Fresh{}, counters).size;
        return std::pair{n, bytes};
    };
    // Counts from the reply: state, received (big-endian at 52), drops (at 56).
    auto counts = [](const Buffer& reply) {
        auto word = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(reply[at + i]);
            return v;
        };
        return std::array<std::uint32_t, 3>{std::to_integer<std::uint32_t>(reply[33]), word(52), word(56)};
    };
    const ReceivedInfo walker = from("192.0.2.7", 40000);
    ReceivedInfo other_session = from("192.0.2.7", 40123);
    other_session.have_drops = true;

    // Before a begin nothing is counted.
    EXPECT_EQ(ask(datagram(key), 32, walker, 6004).first, 32u);
    auto [n, begun] = ask(extended(datagram(key), 1, ask_tally_begin), 64, walker, 6000);
    ASSERT_EQ(n, 64u);
    EXPECT_EQ(begun[31], std::byte{ask_tally_begin});
    EXPECT_EQ(counts(begun), (std::array<std::uint32_t, 3>{1, 0, 0}));

    // Three tracers of two sessions reach 6004 while its socket's drop count goes from 5 to 7; a
    // datagram with the wrong key and an extended one do not count.
    other_session.drops = 5;
    ask(datagram(key), 32, other_session, 6004);
    ask(datagram(key), 32, walker, 6004);
    other_session.drops = 7;
    ask(datagram(key), 32, other_session, 6004);
    ask(datagram(key + 1), 32, walker, 6004);
    ask(extended(datagram(key), 1, ask_source), 64, walker, 6004);

    EXPECT_EQ(counts(ask(extended(datagram(key), 1, ask_tally, 6004), 64, walker, 6001).second),
              (std::array<std::uint32_t, 3>{1, 3, 2}));
    // A port it sent nothing to, and another address: counts of nothing, and none kept.
    EXPECT_EQ(counts(ask(extended(datagram(key), 1, ask_tally, 6005), 64, walker, 6001).second),
              (std::array<std::uint32_t, 3>{1, 0, 0}));
    EXPECT_EQ(counts(ask(extended(datagram(key), 1, ask_tally, 6004), 64, from("192.0.2.8", 40000), 6001).second),
              (std::array<std::uint32_t, 3>{0, 0, 0}));
    // A new begin starts the counts afresh.
    ask(extended(datagram(key), 1, ask_tally_begin), 64, walker, 6000);
    EXPECT_EQ(counts(ask(extended(datagram(key), 1, ask_tally, 6004), 64, walker, 6001).second),
              (std::array<std::uint32_t, 3>{1, 0, 0}));
}

// `request` with run id `run` in bytes 40 to 47, big-endian.
Buffer with_run(Buffer request, std::uint64_t run) {
    for (int b = 0; b < 8; ++b) request[40 + b] = std::byte(run >> (56 - 8 * b));
    return request;
}

// `request` with payload `payload` in bytes 16 to 23, as a walker's tracers carry its run id.
Buffer with_payload(Buffer request, std::uint64_t payload) {
    for (int b = 0; b < 8; ++b) request[16 + b] = std::byte(payload >> (56 - 8 * b));
    return request;
}

// A run's counts are keyed by its run id: neither a begin forged in the
// walker's name nor a second walker on its host resets them, and only the
// tracers that carry the run id count for it.
TEST(bouncer_answer, a_runs_counts_survive_other_begins_from_its_address_and_count_only_its_tracers) {
    const PortRules rules(key, base_port, end_port);
    BouncerCounters counters;
    auto ask = [&](const Buffer& request, std::size_t size, const ReceivedInfo& info, std::uint16_t port) {
        Buffer bytes = request;
        answer(3, port, bytes, size, info, rules, Fresh{}, counters);
        return bytes;
    };
    // State, received (at 52) and the asks answered.
    auto counts = [](const Buffer& reply) {
        std::uint32_t received = 0;
        for (std::size_t i = 0; i < 4; ++i) received = (received << 8) | std::to_integer<std::uint32_t>(reply[52 + i]);
        return std::array<std::uint32_t, 3>{std::to_integer<std::uint32_t>(reply[33]), received,
                                            std::to_integer<std::uint32_t>(reply[31])};
    };
    constexpr std::uint64_t run = 0x2222222222222222;  // the payload of datagram()
    constexpr std::uint64_t second = 0x3333333333333333;
    const ReceivedInfo walker = from("192.0.2.7", 40000);
    const ReceivedInfo session = from("192.0.2.7", 40001);
    const ReceivedInfo other_walker = from("192.0.2.7", 41000);
    const ReceivedInfo other_session = from("192.0.2.7", 41001);
    auto begin = [&](std::uint64_t id, const ReceivedInfo& from_where) {
        return ask(with_run(extended(datagram(key), 1, ask_tally_begin | ask_run), id), 64, from_where, 6000);
    };
    auto tally = [&](std::uint64_t id, std::uint16_t asks) {
        return counts(ask(with_run(extended(datagram(key), 1, asks, 6004), id), 64, walker, 6001));
    };

    EXPECT_EQ(begin(run, walker)[31], std::byte{ask_tally_begin | ask_run});
    for (int i = 0; i < 3; ++i) ask(datagram(key), 32, session, 6004);
    // A second walker on the same host begins, and sends tracers of its own.
    begin(second, other_walker);
    for (int i = 0; i < 2; ++i) ask(with_payload(datagram(key), second), 32, other_session, 6004);
    // Begins forged in the walker's name: of its address, and of another run.
    ask(extended(datagram(key), 1, ask_tally_begin), 64, walker, 6000);
    begin(0x4444444444444444, walker);
    ask(datagram(key), 32, session, 6004);

    EXPECT_EQ(tally(run, ask_tally | ask_run), (std::array<std::uint32_t, 3>{1, 4, ask_tally | ask_run}));
    EXPECT_EQ(tally(second, ask_tally | ask_run), (std::array<std::uint32_t, 3>{1, 2, ask_tally | ask_run}));
    // The address's counts, as a walker of an earlier version asks: every tracer since its begin.
    EXPECT_EQ(tally(0, ask_tally), (std::array<std::uint32_t, 3>{1, 1, ask_tally}));
    // A run the bouncer never began keeps no counts.
    EXPECT_EQ(tally(0x5555555555555555, ask_tally | ask_run), (std::array<std::uint32_t, 3>{0, 0, ask_tally | ask_run}));
    // A run id of 0 is no run: asked with it, the counts are the address's and the reply says so.
    EXPECT_EQ(tally(0, ask_tally | ask_run), (std::array<std::uint32_t, 3>{1, 1, ask_tally}));
}

// A port of four sockets (one per loop): the walker's counts are those of
// every socket, each socket's drops since its own first count; the totals
// are those of every socket the bouncer registered, and never come with a tally.
TEST(bouncer_answer, counts_of_a_port_of_several_sockets_are_their_sum) {
    const PortRules rules(key, base_port, end_port, Wire::Extended, {}, 4);
    std::array<BouncerCounters, 4> sockets;
    rules.totals->reserve(sockets.size());
    for (const BouncerCounters& c : sockets) rules.totals->add(&c);
    auto ask = [&](const Buffer& request, std::size_t size, const ReceivedInfo& info, std::uint16_t member) {
        Buffer bytes = request;
        const std::size_t n = answer(3, 6004, bytes, size, info, rules, Fresh{}, sockets[member], member).size;
        return std::pair{n, bytes};
    };
    auto word = [](const Buffer& reply, std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(reply[at + i]);
        return v;
    };
    const ReceivedInfo walker = from("192.0.2.7", 40000);
    ASSERT_EQ(ask(extended(datagram(key), 1, ask_tally_begin), 64, walker, 0).first, 64u);
    // Members 1 and 3 take two and three tracers; member 3's drop count goes from 10 to 14.
    ReceivedInfo dropping = from("192.0.2.7", 40001);
    dropping.have_drops = true;
    ask(datagram(key), 32, walker, 1);
    ask(datagram(key), 32, walker, 1);
    for (const std::uint32_t drops : {10u, 12u, 14u}) {
        dropping.drops = drops;
        ask(datagram(key), 32, dropping, 3);
    }
    sockets[3].local_drops.store(14);
    sockets[2].local_drops.store(6);
    const Buffer tally = ask(extended(datagram(key), 1, ask_tally, 6004), 64, walker, 2).second;
    EXPECT_EQ(tally[33], std::byte{1});
    EXPECT_EQ(word(tally, 52), 5u);
    EXPECT_EQ(word(tally, 56), 4u);

    // Totals: 1 begin, 5 tracers, the tally question and this one, received; 6 + 14 dropped.
    const Buffer totals = ask(extended(datagram(key), 1, ask_totals), 64, walker, 0).second;
    EXPECT_EQ(totals[31], std::byte{ask_totals});
    EXPECT_EQ(totals[33], std::byte{0});
    EXPECT_EQ(word(totals, 52), 8u);
    EXPECT_EQ(word(totals, 56), 20u);
    // Asked with a tally, the totals are left unanswered; with a begin, they are answered.
    const Buffer both = ask(extended(datagram(key), 1, ask_tally | ask_totals, 6004), 64, walker, 0).second;
    EXPECT_EQ(both[31], std::byte{ask_tally});
    EXPECT_EQ(word(both, 52), 5u);
    const Buffer begun = ask(extended(datagram(key), 1, ask_tally_begin | ask_totals), 64, walker, 0).second;
    EXPECT_EQ(begun[31], std::byte{ask_tally_begin | ask_totals});
    EXPECT_EQ(begun[33], std::byte{1});
    // The sum of a moment ago (8), or a new one (10) on a machine that stalled for BouncerTotals::fresh_for.
    EXPECT_TRUE(word(begun, 52) == 8u || word(begun, 52) == 10u) << word(begun, 52);
    // On the plain wire nothing asks for them.
    EXPECT_EQ(PortRules(key, base_port, end_port, Wire::Plain).totals, nullptr);
}

}  // namespace
}  // namespace brindel
