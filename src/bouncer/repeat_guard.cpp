#include "bouncer/repeat_guard.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <netinet/in.h>
#include <time.h>

#include "runtime/hash_mix.hpp"

namespace brindel {

namespace {

std::uint64_t word(const std::byte* p) noexcept {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The coarse clock is read from the vDSO without a system call, in a few
// nanoseconds; its resolution of a few milliseconds is plenty for a window of 100.
std::uint32_t now_ms() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                                      static_cast<std::uint64_t>(t.tv_nsec) / 1000000);
}

}  // namespace

RepeatGuard::RepeatGuard() {
    std::random_device random;
    seed_ = (std::uint64_t{random()} << 32) ^ random();
}

bool RepeatGuard::repeated(std::span<const std::byte> request, const ReceivedInfo& info,
                           std::uint16_t port) noexcept {
    if (request.size() < 32) return false;
    const sockaddr_storage& source = info.source;
    std::uint64_t from = seed_;
    if (source.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(source);
        std::uint32_t address = 0;
        std::memcpy(&address, &v4.sin_addr, sizeof address);
        from = hash_mix(from ^ (std::uint64_t{address} << 16 | v4.sin_port));
    } else if (source.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source);
        const auto* a = reinterpret_cast<const std::byte*>(&v6.sin6_addr);
        from = hash_mix(hash_mix(from ^ word(a)) ^ word(a + 8) ^ (std::uint64_t{v6.sin6_port} << 48));
    } else {
        return false;
    }
    // The address and port it was sent to tell a walker's question to two
    // addresses of this host apart; they go into the request's hash only,
    // so that one source keeps one slot.
    std::uint64_t to = std::uint64_t{port} << 48;
    if (info.have_local && info.family == AF_INET) {
        std::uint32_t local = 0;
        std::memcpy(&local, &info.local4, sizeof local);
        to ^= local;
    } else if (info.have_local && info.family == AF_INET6) {
        const auto* a = reinterpret_cast<const std::byte*>(&info.local6);
        to ^= hash_mix(word(a) ^ hash_mix(word(a + 8)));
    }
    const std::uint64_t digest =
        hash_mix(hash_mix(hash_mix(hash_mix(from ^ to) ^ word(request.data())) ^ word(request.data() + 8)) ^ word(request.data() + 16)) |
        1;
    const std::uint64_t tail = word(request.data() + 24);
    Slot& slot = table_[from % slots];
    const std::uint32_t now = now_ms();
    if (slot.request == digest) {
        if (slot.tail != tail) return true;
        const std::uint32_t window = window_ms << std::min(slot.answered, longest_backoff);
        // A drop leaves the slot as it was: a retransmission after the window
        // is answered however many repeats were dropped before it.
        if (now - slot.when < window) return true;
        ++slot.answered;
        slot.when = now;
        return false;
    }
    slot.request = digest;
    slot.tail = tail;
    slot.when = now;
    slot.answered = 0;
    return false;
}

}  // namespace brindel
