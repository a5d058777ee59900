// The replies a bouncer loop holds for their delay: the resident memory each
// held reply takes once 65,536 are held (the default --max-held), and the
// cost of holding one and of sending it when due, on a loopback socket that
// nobody reads.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine/held_replies.hpp"

namespace {

using brindel::Clock;

constexpr std::size_t most = 65536;

std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A bound UDP socket on 127.0.0.1 and the address of another that nobody reads.
struct Loopback {
    Loopback() {
        for (int* fd : {&from, &to_fd}) {
            *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(*fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        }
        auto& to = reinterpret_cast<sockaddr_in&>(request.source);
        socklen_t size = sizeof to;
        ::getsockname(to_fd, reinterpret_cast<sockaddr*>(&to), &size);
        request.source_size = size;
    }
    ~Loopback() {
        ::close(from);
        ::close(to_fd);
    }
    // The request as if it came from one of 64 loopback addresses, so that
    // no address holds more than its share.
    brindel::ReceivedInfo from_address(std::size_t i) const {
        brindel::ReceivedInfo r = request;
        reinterpret_cast<sockaddr_in&>(r.source).sin_addr.s_addr = htonl(static_cast<std::uint32_t>(INADDR_LOOPBACK + i % 64));
        return r;
    }
    int from = -1;
    int to_fd = -1;
    brindel::ReceivedInfo request;
};

struct Owner {
    brindel::PortRules rules{1, 6000, 6009};
    brindel::BouncerCounters counters;
    brindel::HeldOwner owner{1, &counters, &rules};
};

// Holds 65,536 replies due an hour from now and reports the resident memory
// they added, per reply.
void bench_memory_per_held_reply(benchmark::State& state) {
    Loopback socket;
    Owner owner;
    std::array<std::byte, brindel::extended_size> reply{};
    double per_reply = 0;
    for (auto _ : state) {
        brindel::LoopDeadlines deadlines;
        const std::int64_t before = resident_bytes();
        brindel::HeldReplies held(deadlines, most);
        const Clock::time_point due = Clock::now() + std::chrono::hours(1);
        for (std::size_t i = 0; i < most; ++i) held.hold(owner.owner, socket.from, reply, socket.from_address(i), due);
        per_reply = static_cast<double>(resident_bytes() - before) / most;
        state.PauseTiming();
        benchmark::DoNotOptimize(held.size());
        state.ResumeTiming();
    }
    state.counters["bytes_per_held_reply"] = per_reply;
    state.counters["entry_and_heap_bytes"] = sizeof(brindel::HeldReplies::Entry) + sizeof(std::uint32_t);
}
BENCHMARK(bench_memory_per_held_reply)->Iterations(3)->Unit(benchmark::kMillisecond);

// One reply held and sent when due, with `range(0)` others held for an hour:
// the heap's insert to the top and its removal, and the one sendmsg.
void bench_hold_and_send(benchmark::State& state) {
    Loopback socket;
    Owner owner;
    std::array<std::byte, brindel::extended_size> reply{};
    const auto waiting = static_cast<std::size_t>(state.range(0));
    brindel::LoopDeadlines deadlines;
    brindel::HeldReplies held(deadlines, waiting + 1);
    std::mt19937_64 random(3);
    const Clock::time_point later = Clock::now() + std::chrono::hours(1);
    for (std::size_t i = 0; i < waiting; ++i) {
        held.hold(owner.owner, socket.from, reply, socket.from_address(i),
                  later + std::chrono::microseconds(random() % 1000000));
    }
    const Clock::time_point past = Clock::now() - std::chrono::seconds(1);
    for (auto _ : state) {
        held.hold(owner.owner, socket.from, reply, socket.request, past);
        deadlines.expire(Clock::now());
    }
    benchmark::DoNotOptimize(held.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bench_hold_and_send)->Arg(0)->Arg(1000)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
