// Encoding and decoding of the probe datagram: the dispatching functions, and
// each byte-swap path on its own (the 256-bit shuffle only where the processor has AVX2).

#include <array>
#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "wire/protocol.hpp"

namespace {

using brindel::DecodeResult;
using brindel::ProbeDatagram;
using Wire = std::array<std::byte, brindel::datagram_size>;
using EncodeFn = void (*)(const ProbeDatagram&, std::span<std::byte, brindel::datagram_size>) noexcept;
using DecodeFn = DecodeResult (*)(const std::byte*, std::size_t) noexcept;

// Returns true when the caller must return at once: SkipWithError only marks the run as skipped
// and does not leave the benchmark function. The check has to come before the timed loop, since
// calling a 256-bit path on a processor without AVX2 would raise an illegal instruction.
bool skip_without_avx2(benchmark::State& state, bool needs_avx2) {
    if (needs_avx2 && !brindel::detail::have_avx2()) {
        state.SkipWithError("no AVX2 on this processor");
        return true;
    }
    return false;
}

void bench_encode(benchmark::State& state, EncodeFn encode, bool needs_avx2) {
    if (skip_without_avx2(state, needs_avx2)) {
        return;
    }
    ProbeDatagram d{.seq = 1, .key = 0x0123456789abcdef, .payload = 0xfedcba9876543210, .low = 5000, .high = 5100};
    alignas(32) Wire out;
    for (auto _ : state) {
        encode(d, out);
        // Makes the encoded bytes count as used, so the stores into the buffer cannot be dropped
        // as dead.
        benchmark::DoNotOptimize(out);
        // A new sequence number each time gives every pass a different input, so one result cannot
        // be reused.
        ++d.seq;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(brindel::datagram_size));
}

void bench_decode(benchmark::State& state, DecodeFn decode, bool needs_avx2) {
    if (skip_without_avx2(state, needs_avx2)) {
        return;
    }
    alignas(32) Wire in;
    // The scalar encoder prepares the input for every decode path, so all of them read the same
    // bytes.
    brindel::detail::encode_scalar(
        {.seq = 1, .key = 0x0123456789abcdef, .payload = 0xfedcba9876543210, .low = 5000, .high = 5100}, in);
    for (auto _ : state) {
        // Makes the compiler treat the buffer as possibly changed; otherwise decoding the same
        // bytes could be moved out of the loop.
        benchmark::DoNotOptimize(in);
        DecodeResult r = decode(in.data(), in.size());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(brindel::datagram_size));
}

BENCHMARK_CAPTURE(bench_encode, dispatch, brindel::encode, false);
BENCHMARK_CAPTURE(bench_encode, scalar, brindel::detail::encode_scalar, false);
BENCHMARK_CAPTURE(bench_encode, avx2, brindel::detail::encode_avx2, true);
BENCHMARK_CAPTURE(bench_decode, dispatch, brindel::decode, false);
BENCHMARK_CAPTURE(bench_decode, scalar, brindel::detail::decode_scalar, false);
BENCHMARK_CAPTURE(bench_decode, avx2, brindel::detail::decode_avx2, true);

}  // namespace

BENCHMARK_MAIN();
