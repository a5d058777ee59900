#pragma once
// The 32-byte probe datagram that walker and bouncer exchange: its fields and
// their big-endian wire form. Plain functions over bytes; sockets, key checks
// and reactions to a bad datagram belong to the callers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace brindel {

// The length of every datagram on the wire; it sizes every send and receive buffer.
inline constexpr std::size_t datagram_size = 32;

// One probe, tracer or reply: the five fields of the wire format.
struct ProbeDatagram {
    std::uint64_t seq = 0;
    std::uint64_t key = 0;
    std::uint64_t payload = 0;
    std::uint16_t low = 0;
    std::uint16_t high = 0;

    friend bool operator==(const ProbeDatagram&, const ProbeDatagram&) = default;
};

// Why a datagram could not be decoded: it was shorter than `required` bytes.
struct DecodeError {
    std::size_t required = datagram_size;

    // The display text, "buffer too small, expected at least 32 bytes".
    std::string to_string() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The outcome of `decode`: the datagram, or the reason it could not be read.
class DecodeResult {
public:
    DecodeResult(const ProbeDatagram& datagram) : v_(datagram) {}
    DecodeResult(const DecodeError& error) : v_(error) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const ProbeDatagram& value() const { return std::get<0>(v_); }
    const DecodeError& error() const { return std::get<1>(v_); }

private:
    std::variant<ProbeDatagram, DecodeError> v_;
};

// Bytes 28 to 31 of a datagram: byte 28 holds flags, of which only the reply
// mark is given a meaning; the other bits, and bytes 29 to 31, stay zero and
// free for a versioned extension that a walker and a bouncer negotiate. A
// walker sends them zero and ignores them on receipt, so that walkers and
// bouncers of every version answer each other.
inline constexpr std::size_t flags_offset = 28;

// The flag a bouncer sets in every reply. A bouncer never answers a datagram
// that carries it, so that two bouncers that share a key cannot answer each
// other's replies for ever.
inline constexpr std::byte reply_flag{0x80};

// Whether `datagram` (at least 32 bytes) carries the reply mark.
inline bool has_reply_flag(std::span<const std::byte> datagram) {
    return datagram.size() > flags_offset && (datagram[flags_offset] & reply_flag) != std::byte{0};
}

// Writes the wire form of `datagram` into `out`, with the four reserved bytes zero.
void encode(const ProbeDatagram& datagram, std::span<std::byte, datagram_size> out) noexcept;

// Reads a datagram from the first 32 of the `n` bytes at `data`; fewer than 32 is a DecodeError.
DecodeResult decode(const std::byte* data, std::size_t n) noexcept;

namespace detail {

// encode and decode with four 64-bit byte swaps.
void encode_scalar(const ProbeDatagram& datagram, std::span<std::byte, datagram_size> out) noexcept;
DecodeResult decode_scalar(const std::byte* data, std::size_t n) noexcept;

// encode and decode with one 256-bit byte shuffle; call them only when
// have_avx2() is true (on processors other than x86 they are the scalar ones).
void encode_avx2(const ProbeDatagram& datagram, std::span<std::byte, datagram_size> out) noexcept;
DecodeResult decode_avx2(const std::byte* data, std::size_t n) noexcept;

// Whether this processor has AVX2 byte shuffles; checked once, then remembered.
bool have_avx2() noexcept;

}  // namespace detail

}  // namespace brindel
