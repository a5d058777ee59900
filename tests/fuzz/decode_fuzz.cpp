// decode on any byte string: fewer than 32 bytes are refused with the decode
// error, never read past their end (the address sanitizer watches every
// load); 32 or more decode to the big-endian fields of the first 32 bytes,
// alike on the scalar and the shuffle path, and encode gives those bytes back
// with the four reserved bytes zero.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.hpp"
#include "wire/protocol.hpp"

namespace {

using namespace brindel;
using detail::require;

// The wire words read byte by byte, independently of the decoders under test.
std::uint64_t big_endian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

void require_short(const DecodeResult& result, const char* what) {
    require(!result.ok(), what);
    require(result.error().required == datagram_size, "the decode error asks for 32 bytes");
}

void require_encodes_back(const ProbeDatagram& datagram, const std::uint8_t* wire) {
    std::array<std::byte, datagram_size> out{};
    encode(datagram, out);
    require(std::memcmp(out.data(), wire, 28) == 0, "encode gives back the 28 bytes of the fields");
    require(big_endian(reinterpret_cast<const std::uint8_t*>(out.data()) + 28, 4) == 0,
            "encode writes the reserved bytes as zero");
    std::array<std::byte, datagram_size> scalar{};
    detail::encode_scalar(datagram, scalar);
    require(scalar == out, "the scalar encoder writes the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    const DecodeResult decoded = decode(bytes, size);
    const DecodeResult scalar = detail::decode_scalar(bytes, size);
    const bool avx2 = detail::have_avx2();

    if (size < datagram_size) {
        require_short(decoded, "fewer than 32 bytes are a decode error");
        require_short(scalar, "fewer than 32 bytes are a decode error on the scalar path");
        if (avx2) {
            require_short(detail::decode_avx2(bytes, size), "fewer than 32 bytes are a decode error on the shuffle path");
        }
        return 0;
    }

    const ProbeDatagram expected{
        .seq = big_endian(data, 8),
        .key = big_endian(data + 8, 8),
        .payload = big_endian(data + 16, 8),
        .low = static_cast<std::uint16_t>(big_endian(data + 24, 2)),
        .high = static_cast<std::uint16_t>(big_endian(data + 26, 2)),
    };
    require(decoded.ok() && decoded.value() == expected, "32 bytes or more decode to the big-endian fields");
    require(scalar.ok() && scalar.value() == expected, "the scalar path decodes the same fields");
    if (avx2) {
        const DecodeResult shuffled = detail::decode_avx2(bytes, size);
        require(shuffled.ok() && shuffled.value() == expected, "the shuffle path decodes the same fields");
    }
    require_encodes_back(decoded.value(), data);
    return 0;
}
