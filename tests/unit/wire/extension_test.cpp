// The extension's bytes, written out by hand: what the writers put in bytes
// 28 to 63, and what the readers make of requests and replies, good and bad.

#include "wire/extension.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace brindel {
namespace {

// 28 bytes of fields (any will do), then `tail` in hex, spaces ignored.
std::vector<std::byte> datagram(std::string tail) {
    // The fill is nonzero, so in the writer tests a write that strays into the first 28 bytes
    // shows up as a mismatch with this prefix.
    std::vector<std::byte> bytes(28, std::byte{0xa5});
    std::string digits;
    for (const char c : tail) {
        if (c != ' ') digits.push_back(c);
    }
    // Two digits make one byte, so "40 01 0001" adds four bytes and zero_block, with its 64
    // digits, adds 32: 28 + 4 + 32 = 64. An odd digit at the end is dropped without any error, so
    // a mistyped tail gives a shorter datagram. Count the digits when adding a case.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::byte>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Bytes 32 to 63, zero.
const std::string zero_block(64, '0');

TEST(extension, requests_are_written_as_the_layout_says) {
    std::array<std::byte, extended_size> bytes{};
    // Starting from 0xa5 rather than zero proves two things at once: the writer leaves bytes 0 to
    // 27 alone, and it writes the zeros of the unused fields itself instead of relying on a
    // cleared buffer.
    bytes.fill(std::byte{0xa5});
    write_request_extension(ExtensionRequest{.version = 1, .asks = ask_source | ask_tally, .tally_port = 7003},
                            bytes);
    // Byte 28 holds the flag 0x40, byte 29 the version, bytes 30 and 31 the asks with the high
    // byte first (source 0x0001 and tally 0x0004 make 0x0005), and bytes 32 and 33 the port, 7003
    // = 0x1b5b. The 60 zero digits fill bytes 34 to 63.
    const std::vector<std::byte> expected = datagram("40 01 0005 1b5b" + std::string(60, '0'));
    EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.end()), expected);
}

TEST(extension, a_delay_and_a_reply_port_go_after_the_tally_port) {
    std::array<std::byte, extended_size> bytes{};
    bytes.fill(std::byte{0xa5});
    write_request_extension(ExtensionRequest{.version = 1,
                                             .asks = ask_delay | ask_other_port,
                                             .tally_port = 0,
                                             .reply_port = 7019,
                                             .delay_ms = 0x0a0b0c0d},
                            bytes);
    // The tally port keeps its place as 0000 even when unused, so the reply port 7019 = 0x1b6b
    // lands in bytes 34 and 35 and the delay in bytes 36 to 39. The delay has four different bytes
    // so that a wrong byte order cannot pass.
    const std::vector<std::byte> expected = datagram("40 01 0018 0000 1b6b 0a0b0c0d" + std::string(48, '0'));
    EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.end()), expected);
    // Reading the expected bytes back checks that reader and writer agree on the layout, not
    // merely that each is consistent with itself.
    EXPECT_EQ(read_request_extension(expected),
              (ExtensionRequest{.version = 1, .asks = 0x0018, .tally_port = 0, .reply_port = 7019, .delay_ms = 0x0a0b0c0d}));
}

// The bouncer answers the asks of delay and port after the rest of the
// reply is written, and takes back the delay of a reply sent early.
TEST(extension, asks_are_added_to_and_taken_from_a_written_reply) {
    std::array<std::byte, extended_size> bytes{};
    ExtensionReply reply;
    reply.asks = ask_source;
    reply.source = {4, {192, 0, 2, 7}, 40000};
    write_reply_extension(reply, bytes);
    add_answer(ask_delay, bytes);
    add_answer(ask_other_port, bytes);
    // The answers are merged into the asks field already in the buffer: source 0x01, delay 0x08
    // and other port 0x10 make 0x19 in the low byte, and the high byte stays zero.
    EXPECT_EQ(bytes[30], std::byte{0x00});
    EXPECT_EQ(bytes[31], std::byte{0x19});
    // Every answered bit has to be among the asks here, since the reader refuses a reply that
    // answers something not asked.
    const ExtensionRequest asked{.version = 1, .asks = ask_source | ask_delay | ask_other_port};
    const ReplyRead outcome = read_reply_extension(bytes, asked);
    const auto* read = std::get_if<ExtensionReply>(&outcome);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->asks, ask_source | ask_delay | ask_other_port);
    withdraw_answer(ask_delay, bytes);
    // The second call must change nothing. Clearing the bit takes 0x19 to 0x11 and leaves it
    // there, while subtracting or toggling would spoil the field.
    withdraw_answer(ask_delay, bytes);
    EXPECT_EQ(bytes[31], std::byte{0x11});
    // An answer to a delay that was never asked is one the walker refuses.
    add_answer(ask_delay, bytes);
    EXPECT_EQ(read_reply_extension(bytes, ExtensionRequest{.version = 1, .asks = ask_source | ask_other_port}),
              ReplyRead(ReplyFault::UnaskedAnswer));
}

TEST(extension, replies_are_written_as_the_layout_says) {
    std::array<std::byte, extended_size> bytes{};
    bytes.fill(std::byte{0xa5});
    ExtensionReply reply;
    reply.asks = ask_source | ask_tally;
    reply.source.family = 4;
    reply.source.address = {198, 51, 100, 1};
    reply.source.port = 40000;
    reply.tally = {true, 0x01020304, 7};
    write_reply_extension(reply, bytes);
    // After the asks come the family in byte 32, the tally state in byte 33, the port 40000 =
    // 0x9c40 in bytes 34 and 35, and the address from byte 36. An IPv4 address takes four of the
    // 16 address bytes and the other twelve are zero. The two counts follow in bytes 52 to 55 and
    // 56 to 59, and the last four bytes are zero.
    const std::vector<std::byte> expected =
        datagram("e0 01 0005 04 01 9c40 c6336401 000000000000000000000000 01020304 00000007 00000000");
    EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.end()), expected);
}

TEST(extension, a_request_carries_the_extension_only_with_its_flag_a_version_and_64_bytes) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        std::optional<ExtensionRequest> read;
    };
    // The request reader is lenient about content: a later version and unknown asks come back as
    // they arrived, and of the flags only 0x40 matters, so 0x5f passes. It is strict about three
    // things, each giving nullopt: a missing flag, version 0, and fewer than 64 bytes.
    const Case cases[] = {
        {"version 1 asking for the source", datagram("40 01 0001" + zero_block), ExtensionRequest{1, ask_source, 0}},
        {"the counts of port 7003", datagram("40 01 0004 1b5b" + std::string(60, '0')),
         ExtensionRequest{1, ask_tally, 7003}},
        {"a later version with asks unknown today", datagram("40 07 f001" + zero_block),
         ExtensionRequest{7, 0xf001, 0}},
        {"a reply from port 7001 after 1500 ms", datagram("40 01 0018 0000 1b59 000005dc" + std::string(48, '0')),
         ExtensionRequest{1, ask_delay | ask_other_port, 0, 7001, 1500}},
        {"other flags beside the extension's", datagram("5f 01 0000" + zero_block), ExtensionRequest{1, 0, 0}},
        {"bytes past the 64th are not looked at", datagram("40 01 0000" + zero_block + "ffff"),
         ExtensionRequest{1, 0, 0}},
        {"no extension flag", datagram("00 01 0001" + zero_block), std::nullopt},
        {"version 0", datagram("40 00 0001" + zero_block), std::nullopt},
        {"63 bytes", datagram("40 01 0001" + std::string(62, '0')), std::nullopt},
        {"the plain 32 bytes", datagram("40 01 0001"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_request_extension(c.bytes), c.read);
    }
}

TEST(extension, a_reply_counts_only_when_it_answers_what_was_offered) {
    // The offer is version 1 with asks 0x0003, and the cases below are judged against it: version
    // 2 is too high, and 0x0004 is an answer nobody asked for.
    const ExtensionRequest offered{.version = 1, .asks = ask_source | ask_tally_begin};
    ExtensionReply source_v4;
    source_v4.asks = ask_source;
    source_v4.source = {4, {192, 0, 2, 7}, 40000};
    ExtensionReply source_v6;
    source_v6.asks = ask_source;
    source_v6.source = {6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1};
    ExtensionReply begun;
    begun.asks = ask_tally_begin;
    begun.tally = {true, 0, 0};
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        ReplyRead read;
    };
    // In byte 28 a good reply has 0x80, the reply mark, 0x40, the extension, and 0x20, the sign
    // that it was answered. The order of checks shows in the faults: 0x40 alone lacks both other
    // bits yet gives NotAnswered, so the answered bit is tested before the mark. Length comes
    // earlier still, as a 63-byte reply is Plain even with all three bits set.
    const Case cases[] = {
        {"the source, IPv4", datagram("e0 01 0001 04 00 9c40 c0000207" + std::string(48, '0')), source_v4},
        {"the source, IPv6", datagram("e0 01 0001 06 00 0001 20010db8000000000000000000000001" + std::string(24, '0')),
         source_v6},
        {"what follows an IPv4 address means nothing",
         datagram("e0 01 0001 04 00 9c40 c0000207 ffffffff" + std::string(40, '0')), source_v4},
        {"a begun tally", datagram("e0 01 0002 00 01" + std::string(60, '0')), begun},
        {"the plain reply with the mark", datagram("80 00 0000"), ReplyFault::Plain},
        {"the plain reply of the release before the mark", datagram("00 00 0000"), ReplyFault::Plain},
        {"an extended reply cut to 63 bytes", datagram("e0 01 0001 04 00 9c40 c0000207" + std::string(46, '0')),
         ReplyFault::Plain},
        {"the offer itself, reflected", datagram("40 01 0003" + zero_block), ReplyFault::NotAnswered},
        {"the offer reflected with the reply mark", datagram("c0 01 0003" + zero_block), ReplyFault::NotAnswered},
        {"an answer without the reply mark", datagram("60 01 0000" + zero_block), ReplyFault::NotMarked},
        {"version 0", datagram("e0 00 0000" + zero_block), ReplyFault::BadVersion},
        {"a version above the offer's", datagram("e0 02 0000" + zero_block), ReplyFault::BadVersion},
        {"an answer to the counts, which were not asked", datagram("e0 01 0004" + zero_block),
         ReplyFault::UnaskedAnswer},
        {"an answered source of family 5", datagram("e0 01 0001 05" + std::string(62, '0')), ReplyFault::BadSource},
        {"a source where none was answered", datagram("e0 01 0000 04" + std::string(62, '0')), ReplyFault::BadSource},
        {"a tally state of 2", datagram("e0 01 0002 00 02" + std::string(60, '0')), ReplyFault::BadTally},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole variants checks the alternative as well as its value, so a reply refused
        // for the wrong reason fails too.
        EXPECT_EQ(read_reply_extension(c.bytes, offered), c.read);
    }
}

TEST(extension, the_source_of_a_received_datagram_is_given_as_the_reply_carries_it) {
    sockaddr_storage v4{};
    auto& in = reinterpret_cast<sockaddr_in&>(v4);
    in.sin_family = AF_INET;
    // The sockaddr holds the port in network order, while the expected SeenSource holds plain
    // 7000, so seen_source has to convert it.
    in.sin_port = htons(7000);
    inet_pton(AF_INET, "198.51.100.1", &in.sin_addr);
    const SeenSource seen = seen_source(v4);
    EXPECT_EQ(seen, (SeenSource{4, {198, 51, 100, 1}, 7000}));
    EXPECT_EQ(seen.address_text(), "198.51.100.1");

    sockaddr_storage v6{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(7001);
    inet_pton(AF_INET6, "2001:db8::2", &in6.sin6_addr);
    EXPECT_EQ(seen_source(v6).address_text(), "2001:db8::2");
    EXPECT_EQ(seen_source(v6).port, 7001);

    // A zeroed address has neither the IPv4 nor the IPv6 family, and the result is the default
    // SeenSource rather than an error.
    EXPECT_EQ(seen_source(sockaddr_storage{}), SeenSource{});
}

// The totals take the bytes of the tally's counts: a reply carries one or the
// other, and with a begin, whose counts are zero, the totals.
TEST(extension, totals_take_the_tally_counts_bytes_and_never_come_with_a_tally) {
    std::array<std::byte, extended_size> bytes{};
    bytes.fill(std::byte{0xa5});
    ExtensionReply reply;
    reply.asks = ask_totals;
    reply.totals = {0x0a0b0c0d, 41};
    // These counts are set but ask_tally is not answered, so 99 and 98 must not reach the bytes;
    // the totals stand there instead, 41 being 0x29.
    reply.tally = {false, 99, 98};
    write_reply_extension(reply, bytes);
    const std::vector<std::byte> expected =
        datagram("e0 01 0040 00 00 0000 00000000 000000000000000000000000 0a0b0c0d 00000029 00000000");
    EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.end()), expected);

    // All three are asked, so none of the replies below can be refused as unasked, and the last
    // one fails only for its combination.
    const ExtensionRequest asked{.version = 1, .asks = ask_totals | ask_tally | ask_tally_begin};
    const ReplyRead read = read_reply_extension(expected, asked);
    ASSERT_TRUE(std::holds_alternative<ExtensionReply>(read));
    EXPECT_EQ(std::get<ExtensionReply>(read).totals, (TotalCounts{0x0a0b0c0d, 41}));
    // Bytes 52 to 59 are nonzero here, yet the tally must stay at its default: the asks decide
    // which field those bytes belong to.
    EXPECT_EQ(std::get<ExtensionReply>(read).tally, TallyCounts{});
    struct Case {
        const char* what;
        const char* tail;
    };
    // The asks 0x0042 are totals 0x0040 with begin 0x0002. The state in byte 33 goes to the tally,
    // its counts stay zero, and the bytes from 52 go to the totals.
    const ReplyRead begun = read_reply_extension(
        datagram("e0 01 0042 00 01 0000 00000000 000000000000000000000000 0a0b0c0d 00000029 00000000"), asked);
    ASSERT_TRUE(std::holds_alternative<ExtensionReply>(begun));
    EXPECT_EQ(std::get<ExtensionReply>(begun).totals, (TotalCounts{0x0a0b0c0d, 41}));
    EXPECT_EQ(std::get<ExtensionReply>(begun).tally, (TallyCounts{true, 0, 0}));
    // With 0x0044 both the totals and the tally's counts claim the same eight bytes, so the reader
    // cannot tell whose they are and gives BadTally.
    const ReplyRead bad = read_reply_extension(
        datagram("e0 01 0044 00 01 0000 00000000 000000000000000000000000 0a0b0c0d 00000029 00000000"), asked);
    ASSERT_TRUE(std::holds_alternative<ReplyFault>(bad));
    EXPECT_EQ(std::get<ReplyFault>(bad), ReplyFault::BadTally);
}

}  // namespace
}  // namespace brindel
