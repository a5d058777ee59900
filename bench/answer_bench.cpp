// The bouncer's answer to one request, without sockets: what the wire
// extension costs a plain request (the tracers) on a bouncer that speaks it,
// against one forced to the plain wire; what a walker's tally costs once one
// or eight walkers have asked for their counts; and an extended request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <benchmark/benchmark.h>

#include "bouncer/bouncer_answer.hpp"

namespace {

using namespace brindel;

constexpr std::uint64_t key = 0x0123456789abcdef;

ReceivedInfo from(const std::string& address, std::uint16_t port) {
    ReceivedInfo info;
    auto& s = reinterpret_cast<sockaddr_in&>(info.source);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &s.sin_addr);
    info.source_size = sizeof(sockaddr_in);
    info.have_drops = true;
    return info;
}

// `walkers` addresses that began their tallies; the request comes from the last of them.
void bench_plain(benchmark::State& state, Wire wire, int walkers) {
    const PortRules rules(key, 6000, 6099, wire);
    for (int i = 1; i <= walkers; ++i) {
        rules.tally->begin(from("192.0.2." + std::to_string(i), 40000).source);
    }
    const ReceivedInfo info = from("192.0.2." + std::to_string(walkers > 0 ? walkers : 200), 40000);
    BouncerCounters counters;
    RepeatGuard repeats;
    alignas(32) std::array<std::byte, largest_datagram> request{};
    encode(ProbeDatagram{.seq = 1, .key = key, .payload = 42, .low = 6000, .high = 6099},
           std::span(request).first<datagram_size>());
    std::uint64_t seq = 1;
    for (auto _ : state) {
        // The reply was written over the request: take its mark off again.
        request[7] = std::byte(++seq);
        request[flags_offset] = std::byte{0};
        benchmark::DoNotOptimize(answer(1, 6042, request, datagram_size, info, rules, repeats, counters));
        benchmark::DoNotOptimize(request);
    }
    state.SetItemsProcessed(state.iterations());
}

void bench_extended(benchmark::State& state, std::uint16_t asks) {
    const PortRules rules(key, 6000, 6099);
    const ReceivedInfo info = from("192.0.2.1", 40000);
    rules.tally->begin(info.source);
    BouncerCounters counters;
    RepeatGuard repeats;
    alignas(32) std::array<std::byte, largest_datagram> request{};
    std::uint64_t seq = 1;
    for (auto _ : state) {
        // A new seq each time, as a walker's questions have: a repeat would be dropped.
        encode(ProbeDatagram{.seq = ++seq, .key = key, .payload = 42}, std::span(request).first<datagram_size>());
        write_request_extension(ExtensionRequest{.asks = asks, .tally_port = 6042}, request);
        benchmark::DoNotOptimize(answer(1, 6000, request, extended_size, info, rules, repeats, counters));
        benchmark::DoNotOptimize(request);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(bench_plain, plain_wire, Wire::Plain, 0);
BENCHMARK_CAPTURE(bench_plain, extension_no_tally, Wire::Extended, 0);
BENCHMARK_CAPTURE(bench_plain, extension_one_walker_counted, Wire::Extended, 1);
BENCHMARK_CAPTURE(bench_plain, extension_eight_walkers_counted, Wire::Extended, 8);
BENCHMARK_CAPTURE(bench_extended, source, ask_source);
BENCHMARK_CAPTURE(bench_extended, tally, ask_tally);

}  // namespace

BENCHMARK_MAIN();
