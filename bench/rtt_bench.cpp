// Round-trip recording on the datagram path: one value into the loop-wide
// histogram, one reply into a port table (a few ports, or a large range walked
// in order), and the readers' side: a snapshot, and merging the tables of many
// loops. The port-table runs also show the resident memory per port.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "port_table.hpp"
#include "rtt_histogram.hpp"

namespace {

constexpr std::uint64_t deadline_ns = 1'000'000'000;

// Round trips of a lab network: mostly 20 to 400 µs, a few up to 20 ms.
std::vector<std::uint64_t> lab_round_trips() {
    std::mt19937_64 random(42);
    std::lognormal_distribution<double> rtt(std::log(80'000.0), 0.6);
    std::vector<std::uint64_t> values(4096);
    for (std::uint64_t& v : values) v = static_cast<std::uint64_t>(rtt(random));
    return values;
}

// The resident memory of the process in bytes.
std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

void bench_record(benchmark::State& state) {
    const std::vector<std::uint64_t> values = lab_round_trips();
    brindel::RttHistogram h(deadline_ns);
    std::size_t i = 0;
    for (auto _ : state) {
        h.record(values[i++ & 4095]);
    }
    benchmark::DoNotOptimize(h.snapshot().count());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bench_record);

// A session's reply: on_sent, then on_received, walking `range(0)` ports in order.
void bench_on_received(benchmark::State& state) {
    const auto ports = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint64_t> values = lab_round_trips();
    const std::int64_t before = resident_bytes();
    auto table = std::make_unique<brindel::PortTable>(1, static_cast<std::uint16_t>(ports), deadline_ns);
    std::size_t port = 0, i = 0;
    for (auto _ : state) {
        table->on_sent(port);
        table->on_received(port, values[i++ & 4095], true);
        if (++port == ports) port = 0;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.iterations() >= static_cast<benchmark::IterationCount>(ports))
        state.counters["resident_bytes_per_port"] =
            static_cast<double>(resident_bytes() - before) / static_cast<double>(ports);
}
BENCHMARK(bench_on_received)->Arg(16)->Arg(15'000)->Arg(65'535);

void bench_snapshot(benchmark::State& state) {
    const std::vector<std::uint64_t> values = lab_round_trips();
    brindel::RttHistogram h(deadline_ns);
    for (std::uint64_t v : values) h.record(v);
    for (auto _ : state) {
        brindel::RttHistogram::Snapshot s = h.snapshot();
        benchmark::DoNotOptimize(s.quantile(0.99));
    }
}
BENCHMARK(bench_snapshot);

// The summary's merge: `range(0)` loops, each with a table of `range(1)` ports
// that has seen one walk's replies.
void bench_merge(benchmark::State& state) {
    const auto loops = static_cast<std::size_t>(state.range(0));
    const auto ports = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint64_t> values = lab_round_trips();
    std::vector<std::unique_ptr<brindel::PortTable>> tables;
    std::vector<const brindel::PortTable*> list;
    for (std::size_t l = 0; l < loops; ++l) {
        tables.push_back(
            std::make_unique<brindel::PortTable>(1, static_cast<std::uint16_t>(ports), deadline_ns));
        for (std::size_t p = 0; p < ports; ++p) {
            tables.back()->on_sent(p);
            tables.back()->on_received(p, values[(l * ports + p) & 4095], true);
        }
        list.push_back(tables.back().get());
    }
    for (auto _ : state) {
        brindel::Result<brindel::PortResults> r = brindel::merge_ports(list);
        benchmark::DoNotOptimize(r.value().totals.sent);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(loops * ports));
}
BENCHMARK(bench_merge)->Args({1, 15'000})->Args({15, 15'000})->Args({15, 65'535})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
