#include "wire/protocol.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRINDEL_X86 1
#else
#define BRINDEL_X86 0
#endif

namespace brindel {

std::string DecodeError::to_string() const {
    return "buffer too small, expected at least " + std::to_string(required) + " bytes";
}

namespace detail {

namespace {

// Word 3 carries low and high in its upper half; its lower half becomes the
// four reserved bytes, always zero on the wire.
inline std::uint64_t port_word(const ProbeDatagram& d) noexcept {
    return (std::uint64_t{d.low} << 48) | (std::uint64_t{d.high} << 32);
}

inline ProbeDatagram from_words(const std::uint64_t (&words)[4]) noexcept {
    return {
        .seq = words[0],
        .key = words[1],
        .payload = words[2],
        .low = static_cast<std::uint16_t>(words[3] >> 48),
        .high = static_cast<std::uint16_t>(words[3] >> 32),
    };
}

inline std::uint64_t big_endian(std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap64(v);
    } else {
        return v;
    }
}

inline void store_big_endian(std::byte* out, std::uint64_t v) noexcept {
    v = big_endian(v);
    std::memcpy(out, &v, 8);
}

inline std::uint64_t load_big_endian(const std::byte* in) noexcept {
    std::uint64_t v;
    std::memcpy(&v, in, 8);
    return big_endian(v);
}

}  // namespace

void encode_scalar(const ProbeDatagram& datagram, std::span<std::byte, datagram_size> out) noexcept {
    // Field by field, one 8-byte load and store each: copying through a words
    // array lets the compiler move it in 16-byte pieces, which stall on store
    // forwarding right after a caller has updated one field (seq, typically).
    store_big_endian(out.data(), datagram.seq);
    store_big_endian(out.data() + 8, datagram.key);
    store_big_endian(out.data() + 16, datagram.payload);
    store_big_endian(out.data() + 24, port_word(datagram));
}

DecodeResult decode_scalar(const std::byte* data, std::size_t n) noexcept {
    if (n < datagram_size) {
        return DecodeError{};
    }
    const std::uint64_t words[4] = {
        load_big_endian(data),
        load_big_endian(data + 8),
        load_big_endian(data + 16),
        load_big_endian(data + 24),
    };
    return from_words(words);
}

#if BRINDEL_X86

// The shuffle functions are compiled for AVX2 on their own, so the rest of the
// program runs on any x86-64; they are only reached after have_avx2() said yes.
namespace {

// _mm256_shuffle_epi8 picks within each 128-bit lane, so both lanes use
// lane-relative indices: bytes 7..0, then 15..8.
__attribute__((target("avx2"))) inline __m256i reverse_each_word(__m256i v) noexcept {
    const __m256i order = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                           7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    return _mm256_shuffle_epi8(v, order);
}

}  // namespace

// The words are assembled in a register rather than in memory: four 8-byte
// stores read back by one 32-byte load would stall on store forwarding.
__attribute__((target("avx2"))) void encode_avx2(const ProbeDatagram& datagram,
                                                 std::span<std::byte, datagram_size> out) noexcept {
    const __m256i words = _mm256_set_epi64x(static_cast<long long>(port_word(datagram)),
                                            static_cast<long long>(datagram.payload),
                                            static_cast<long long>(datagram.key),
                                            static_cast<long long>(datagram.seq));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data()), reverse_each_word(words));
}

__attribute__((target("avx2"))) DecodeResult decode_avx2(const std::byte* data, std::size_t n) noexcept {
    if (n < datagram_size) {
        return DecodeError{};
    }
    alignas(32) std::uint64_t words[4];
    const __m256i wire = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), reverse_each_word(wire));
    return from_words(words);
}

bool have_avx2() noexcept {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
}

#else

void encode_avx2(const ProbeDatagram& datagram, std::span<std::byte, datagram_size> out) noexcept {
    encode_scalar(datagram, out);
}

DecodeResult decode_avx2(const std::byte* data, std::size_t n) noexcept { return decode_scalar(data, n); }

bool have_avx2() noexcept { return false; }

#endif

}  // namespace detail

namespace {

// Read on every encode and decode, so kept as a plain flag rather than behind
// the guard of a function-local static. Should a static initializer elsewhere
// encode before this one has run, it finds false and takes the scalar path,
// which gives the same bytes.
const bool use_shuffle = detail::have_avx2();

}  // namespace

void encode(const ProbeDatagram& datagram, std::span<std::byte, datagram_size> out) noexcept {
    if (use_shuffle) {
        detail::encode_avx2(datagram, out);
    } else {
        detail::encode_scalar(datagram, out);
    }
}

DecodeResult decode(const std::byte* data, std::size_t n) noexcept {
    return use_shuffle ? detail::decode_avx2(data, n) : detail::decode_scalar(data, n);
}

}  // namespace brindel
