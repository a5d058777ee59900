// Round-trip recording on the datagram path: one value into the loop-wide
// histogram, one reply into a port table (a few ports, or a large range walked
// in order; a table of one writer or one that several threads share), and the
// readers' side: a snapshot, and merging the tables of many loops; and the
// resident memory per port of a large table after some walks.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "stats/port_table.hpp"
#include "stats/rtt_histogram.hpp"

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

brindel::PortTableWriters writers_of(std::int64_t arg) {
    return arg == 0 ? brindel::PortTableWriters::One : brindel::PortTableWriters::Many;
}

// A session's reply: on_sent, then on_received, walking `range(0)` ports in
// order, into a table of one writer (range(1) 0) or of many (1), from one thread.
void bench_on_received(benchmark::State& state) {
    const auto ports = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint64_t> values = lab_round_trips();
    auto table = std::make_unique<brindel::PortTable>(1, static_cast<std::uint16_t>(ports), deadline_ns,
                                                      writers_of(state.range(1)));
    std::size_t port = 0, i = 0;
    for (auto _ : state) {
        table->on_sent(port);
        table->on_received(port, values[i++ & 4095], true);
        if (++port == ports) port = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bench_on_received)
    ->ArgNames({"ports", "many"})
    ->Args({16, 0})
    ->Args({15'000, 0})
    ->Args({15'000, 1})
    ->Args({65'535, 0})
    ->Args({65'535, 1});

// The resident memory of a 15,000-port table after `range(1)` walks of every
// port, into a table of one writer (range(0) 0) or of many (1): 150 walks are
// about ten seconds of a 15,000-session run, 3,000 a few minutes, by which
// time the busiest buckets have outgrown their one-byte counts.
void bench_table_resident(benchmark::State& state) {
    constexpr std::size_t ports = 15'000;
    const auto walks = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint64_t> values = lab_round_trips();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::int64_t before = resident_bytes();
        brindel::PortTable table(1, static_cast<std::uint16_t>(ports), deadline_ns, writers_of(state.range(0)));
        std::size_t i = 0;
        for (std::size_t w = 0; w < walks; ++w)
            for (std::size_t p = 0; p < ports; ++p) {
                table.on_sent(p);
                table.on_received(p, values[i++ & 4095], w > 0);
            }
        bytes = resident_bytes() - before;
    }
    state.counters["resident_bytes_per_port"] = static_cast<double>(bytes) / static_cast<double>(ports);
}
BENCHMARK(bench_table_resident)
    ->ArgNames({"many", "walks"})
    ->Args({0, 150})
    ->Args({1, 150})
    ->Args({1, 3'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Threads that share one table of 15,000 ports, each walking a slice of its
// own (range(0) 0: the loops of a large run, whose sessions rarely meet on a
// port) or all walking the same 16 ports (1: the worst case, every record
// contended).
void bench_shared_on_received(benchmark::State& state) {
    constexpr std::size_t ports = 15'000;
    static brindel::PortTable table(1, static_cast<std::uint16_t>(ports), deadline_ns,
                                    brindel::PortTableWriters::Many);
    const std::vector<std::uint64_t> values = lab_round_trips();
    const bool apart = state.range(0) == 0;
    const std::size_t slice = apart ? ports / static_cast<std::size_t>(state.threads()) : 16;
    const std::size_t first = apart ? slice * static_cast<std::size_t>(state.thread_index()) : 0;
    std::size_t port = first, i = 0;
    for (auto _ : state) {
        table.on_sent(port);
        table.on_received(port, values[i++ & 4095], true);
        if (++port == first + slice) port = first;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bench_shared_on_received)->ArgName("same_ports")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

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

// The summary's merge: `range(0)` tables of `range(1)` ports that have seen
// one walk's replies: per-loop tables, or the one table that loops share.
void bench_merge(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto ports = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint64_t> values = lab_round_trips();
    std::vector<std::unique_ptr<brindel::PortTable>> tables;
    std::vector<const brindel::PortTable*> list;
    for (std::size_t l = 0; l < count; ++l) {
        tables.push_back(std::make_unique<brindel::PortTable>(
            1, static_cast<std::uint16_t>(ports), deadline_ns,
            count == 1 ? brindel::PortTableWriters::Many : brindel::PortTableWriters::One));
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
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count * ports));
}
BENCHMARK(bench_merge)->Args({1, 15'000})->Args({15, 15'000})->Args({1, 65'535})->Args({15, 65'535})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
