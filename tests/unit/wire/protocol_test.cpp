/*
 * Checks the fixed 32-byte wire form of a probe datagram in both directions. Expected bytes come
 * from hand-written hex vectors that from_hex turns into buffers, and actual output goes back
 * through hex so that a mismatch prints as readable text. The tests run their checks once per
 * entry of paths(), so the dispatching functions and the forced implementations answer to the same
 * expectations. The exception is the last test, which calls the scalar and AVX2 functions directly
 * and compares them with each other on random input.
 */
#include "wire/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using Wire = std::array<std::byte, datagram_size>;

// One way of encoding and decoding: the dispatching functions and each forced path.
struct Path {
    const char* name;
    void (*encode)(const ProbeDatagram&, std::span<std::byte, datagram_size>) noexcept;
    DecodeResult (*decode)(const std::byte*, std::size_t) noexcept;
};

// Built at run time because the AVX2 entry depends on the processor: calling those functions where
// the instructions are missing would kill the whole test program, not fail one test.
std::vector<Path> paths() {
    std::vector<Path> result{
        {"dispatch", encode, decode},
        {"scalar", detail::encode_scalar, detail::decode_scalar},
    };
    if (detail::have_avx2()) {
        result.push_back({"avx2", detail::encode_avx2, detail::decode_avx2});
    }
    return result;
}

// Two lowercase digits per byte, high nibble first and without spaces, so byte 0x5a becomes "5a".
// Expected vectors contain spaces, which is why the tests pass them through from_hex and back
// through here before comparing.
std::string hex(std::span<const std::byte> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::byte b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        text += digits[v >> 4];
        text += digits[v & 0xf];
    }
    return text;
}

// 64 hex digits, spaces allowed between them, to 32 bytes.
Wire from_hex(std::string_view text) {
    Wire wire{};
    std::size_t i = 0;
    // -1 means that no digit is pending; otherwise this holds the first digit of a pair until the
    // second arrives.
    int high_nibble = -1;
    for (char c : text) {
        if (c == ' ') {
            continue;
        }
        // Digits sort below letters in ASCII, and OR with 0x20 turns an upper-case letter into
        // lower case: 'D' (0x44) becomes 'd' (0x64), giving 3 + 10 = 13. The text must hold only
        // hex digits and spaces, since other characters are not detected here.
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high_nibble < 0) {
            high_nibble = v;
        } else {
            // For "13" the pending 1 is shifted to 0x10 and joined with 3 to give 0x13. A 33rd
            // byte makes at() throw instead of writing past the array.
            wire.at(i++) = static_cast<std::byte>(high_nibble << 4 | v);
            high_nibble = -1;
        }
    }
    // EXPECT is needed because the ASSERT macros return without a value, which does not compile in
    // a function that returns a Wire.
    EXPECT_EQ(i, datagram_size) << "test vector of the wrong length: " << text;
    return wire;
}

// One datagram with its wire text, used both ways: the encode test expects the text from the
// datagram, the decode test the datagram from the text.
struct WireCase {
    const char* name;
    ProbeDatagram datagram;
    const char* wire;
};

// Each vector is in the wire form as written out by hand, field by field.
const WireCase wire_cases[] = {
    {"seq 1", {.seq = 1},
     "0000000000000001 0000000000000000 0000000000000000 0000 0000 00000000"},
    {"low 0x1234 high 0xabcd", {.low = 0x1234, .high = 0xabcd},
     "0000000000000000 0000000000000000 0000000000000000 1234 abcd 00000000"},
    {"low 5000 high 5100", {.low = 5000, .high = 5100},
     "0000000000000000 0000000000000000 0000000000000000 1388 13ec 00000000"},
    {"every byte distinct",
     {.seq = 0x0102030405060708, .key = 0x1112131415161718, .payload = 0x2122232425262728, .low = 0x3132,
      .high = 0x3334},
     "0102030405060708 1112131415161718 2122232425262728 3132 3334 00000000"},
    {"all ones",
     {.seq = ~0ULL, .key = ~0ULL, .payload = ~0ULL, .low = 0xffff, .high = 0xffff},
     "ffffffffffffffff ffffffffffffffff ffffffffffffffff ffff ffff 00000000"},
    {"key only", {.key = 0xdeadbeefcafef00d},
     "0000000000000000 deadbeefcafef00d 0000000000000000 0000 0000 00000000"},
};

TEST(protocol, encode_writes_big_endian_fields_and_zero_reserved_bytes) {
    for (const Path& path : paths()) {
        SCOPED_TRACE(path.name);
        for (const WireCase& c : wire_cases) {
            SCOPED_TRACE(c.name);
            Wire out;
            out.fill(std::byte{0x5a});  // reserved bytes must be overwritten, not left alone
            path.encode(c.datagram, out);
            EXPECT_EQ(hex(out), hex(from_hex(c.wire)));
        }
    }
}

TEST(protocol, decode_reads_big_endian_fields) {
    for (const Path& path : paths()) {
        SCOPED_TRACE(path.name);
        for (const WireCase& c : wire_cases) {
            SCOPED_TRACE(c.name);
            const Wire in = from_hex(c.wire);
            const DecodeResult r = path.decode(in.data(), in.size());
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value(), c.datagram);
        }
    }
}

TEST(protocol, reserved_bytes_are_ignored_by_decode_and_zeroed_in_the_reply) {
    const Wire request =
        from_hex("0000000000000007 1111111111111111 2222222222222222 0001 0002 deadbeef");
    for (const Path& path : paths()) {
        SCOPED_TRACE(path.name);
        const DecodeResult r = path.decode(request.data(), request.size());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), (ProbeDatagram{.seq = 7, .key = 0x1111111111111111, .payload = 0x2222222222222222,
                                            .low = 1, .high = 2}));

        ProbeDatagram reply = r.value();
        // In hex, 5000 is 0x1388 and 5100 is 0x13ec, the two groups expected below. The other
        // fields must come back as they were received.
        reply.low = 5000;
        reply.high = 5100;
        Wire out;
        path.encode(reply, out);
        EXPECT_EQ(hex(out), hex(from_hex("0000000000000007 1111111111111111 2222222222222222 1388 13ec 00000000")));
    }
}

TEST(protocol, short_datagram_is_a_decode_error) {
    // A valid datagram in full, so that in the cases below only the length passed to decode can
    // cause the rejection.
    const Wire full = from_hex("0000000000000001 0000000000000002 0000000000000003 0004 0005 00000000");
    struct Case {
        const char* name;
        const std::byte* data;
        std::size_t n;
    };
    // 31 is the largest length that must fail. The null case requires the length to be checked
    // before the pointer is read.
    const Case cases[] = {
        {"31 bytes", full.data(), 31},
        {"1 byte", full.data(), 1},
        {"empty", full.data(), 0},
        {"empty, no buffer", nullptr, 0},
    };
    for (const Path& path : paths()) {
        SCOPED_TRACE(path.name);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const DecodeResult r = path.decode(c.data, c.n);
            ASSERT_FALSE(r.ok());
            // The error reports the size that is needed, not the size received, so it is the same
            // for all four lengths.
            EXPECT_EQ(r.error().required, 32u);
            EXPECT_EQ(r.error().to_string(), "buffer too small, expected at least 32 bytes");
        }
    }
}

TEST(protocol, longer_datagram_decodes_from_its_first_32_bytes) {
    std::array<std::byte, 48> in;
    in.fill(std::byte{0xee});
    const Wire head = from_hex("0000000000000009 000000000000000a 000000000000000b 000c 000d 00000000");
    // Only bytes 0 to 31 are replaced. Bytes 32 to 47 keep 0xee, which would show up in a field if
    // decoding read from the wrong end.
    std::copy(head.begin(), head.end(), in.begin());
    for (const Path& path : paths()) {
        SCOPED_TRACE(path.name);
        const DecodeResult r = path.decode(in.data(), in.size());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), (ProbeDatagram{.seq = 9, .key = 10, .payload = 11, .low = 12, .high = 13}));
    }
}

ProbeDatagram random_datagram(std::mt19937_64& rng) {
    // Braced initializers are evaluated left to right, so the five draws reach the fields in a
    // fixed order and a seed gives the same datagrams with any compiler. The casts keep the low 16
    // bits.
    return {.seq = rng(), .key = rng(), .payload = rng(), .low = static_cast<std::uint16_t>(rng()),
            .high = static_cast<std::uint16_t>(rng())};
}

TEST(protocol, datagram_survives_encode_and_decode) {
    // The fixed seed makes a failing vector repeatable. The generator is shared by the paths and
    // not reset, so each path gets its own 1000 datagrams.
    std::mt19937_64 rng(7);
    for (const Path& path : paths()) {
        SCOPED_TRACE(path.name);
        for (int i = 0; i < 1000; ++i) {
            const ProbeDatagram d = random_datagram(rng);
            Wire out;
            path.encode(d, out);
            const DecodeResult back = path.decode(out.data(), out.size());
            ASSERT_TRUE(back.ok());
            ASSERT_EQ(back.value(), d) << "vector " << i;
        }
    }
}

// Both byte swaps must give the same bytes for any input; any 32 bytes decode,
// since decode never rejects a datagram for its content.
TEST(protocol, shuffle_and_scalar_swaps_agree_on_random_vectors) {
    if (!detail::have_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor: only the scalar swap runs here";
    }
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 1000; ++i) {
        const ProbeDatagram d = random_datagram(rng);
        Wire scalar_out, avx2_out;
        detail::encode_scalar(d, scalar_out);
        detail::encode_avx2(d, avx2_out);
        ASSERT_EQ(hex(avx2_out), hex(scalar_out)) << "vector " << i;

        Wire in;
        // All 32 bytes are random, including the four reserved ones at the end, so the two
        // decoders are also compared with non-zero reserved bytes.
        for (std::byte& b : in) {
            b = static_cast<std::byte>(rng());
        }
        const DecodeResult from_scalar = detail::decode_scalar(in.data(), in.size());
        const DecodeResult from_avx2 = detail::decode_avx2(in.data(), in.size());
        ASSERT_TRUE(from_scalar.ok());
        ASSERT_TRUE(from_avx2.ok());
        ASSERT_EQ(from_avx2.value(), from_scalar.value()) << "vector " << i;
    }
}

}  // namespace
}  // namespace brindel
