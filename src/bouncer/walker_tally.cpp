#include "bouncer/walker_tally.hpp"

#include <cstring>

#include <netinet/in.h>
#include <sys/mman.h>

namespace brindel {

namespace {

constexpr std::size_t words_per_count = 4;
constexpr std::size_t epoch_word = 0;
constexpr std::size_t received_word = 1;
constexpr std::size_t first_drops_word = 2;
constexpr std::size_t last_drops_word = 3;

// An address as 16 bytes, IPv4 in its IPv6-mapped form; false for another family.
bool address_key(const sockaddr_storage& source, std::uint64_t& high, std::uint64_t& low) {
    unsigned char bytes[16] = {};
    if (source.ss_family == AF_INET) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes + 12, &reinterpret_cast<const sockaddr_in&>(source).sin_addr, 4);
    } else if (source.ss_family == AF_INET6) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6&>(source).sin6_addr, 16);
    } else {
        return false;
    }
    std::memcpy(&high, bytes, 8);
    std::memcpy(&low, bytes + 8, 8);
    return true;
}

std::atomic_ref<std::uint32_t> word(std::uint32_t* words, std::size_t i) {
    return std::atomic_ref<std::uint32_t>(words[i]);
}

}  // namespace

// Anonymous memory is zero and takes no room until a page is written, so a
// bouncer of 65535 ports pays for the pages of the ports a walker is counted on.
WalkerTally::WalkerTally(std::size_t ports, std::size_t members) : ports_(ports), members_(members == 0 ? 1 : members) {
    static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
    bytes_ = ports * members_ * slots * words_per_count * sizeof(std::uint32_t);
    if (bytes_ == 0) return;
    void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) counts_ = static_cast<std::uint32_t*>(memory);
}

WalkerTally::~WalkerTally() {
    if (counts_ != nullptr) ::munmap(counts_, bytes_);
}

std::uint32_t* WalkerTally::words(std::size_t socket, std::size_t slot) const noexcept {
    return counts_ + (socket * slots + slot) * words_per_count;
}

// A slot is read as a sequence lock: its fields are taken between two reads
// of its guard, and count only when the guard was even and did not change.
template <class Matches>
std::uint32_t WalkerTally::epoch_of(std::size_t s, std::uint64_t high, std::uint64_t low,
                                    Matches matches) const noexcept {
    const Slot& candidate = slots_[s];
    const std::uint32_t before = candidate.guard.load(std::memory_order_acquire);
    if ((before & 1) != 0) return 0;
    const std::uint32_t e = candidate.epoch.load(std::memory_order_relaxed);
    const bool same = candidate.high.load(std::memory_order_relaxed) == high &&
                      candidate.low.load(std::memory_order_relaxed) == low &&
                      matches(candidate.run.load(std::memory_order_relaxed));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (candidate.guard.load(std::memory_order_relaxed) != before || !same) return 0;
    return e;
}

bool WalkerTally::find(std::uint64_t high, std::uint64_t low, std::uint64_t run, std::size_t& slot,
                       std::uint32_t& epoch) const noexcept {
    for (std::size_t s = 0; s < slots; ++s) {
        const std::uint32_t e = epoch_of(s, high, low, [run](std::uint64_t r) { return r == run; });
        if (e != 0) {
            slot = s;
            epoch = e;
            return true;
        }
    }
    return false;
}

void WalkerTally::count_in_slots(std::size_t socket, const sockaddr_storage& source, std::uint64_t payload,
                                 std::uint32_t drops) noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    if (counts_ == nullptr || socket >= ports_ * members_ || !address_key(source, high, low)) return;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        const std::uint32_t epoch =
            epoch_of(slot, high, low, [payload](std::uint64_t run) { return run == 0 || run == payload; });
        if (epoch == 0) continue;
        std::uint32_t* w = words(socket, slot);
        // The first request of a begin on this socket starts its counts afresh;
        // the epoch is written last, so that a reader that sees it sees them.
        if (word(w, epoch_word).load(std::memory_order_relaxed) != epoch) {
            word(w, received_word).store(0, std::memory_order_relaxed);
            word(w, first_drops_word).store(drops, std::memory_order_relaxed);
            word(w, last_drops_word).store(drops, std::memory_order_relaxed);
            word(w, epoch_word).store(epoch, std::memory_order_release);
        }
        // One writer per socket, so a plain store of the next value is enough.
        // The drops are stored after the count and released, so that a reader
        // that takes them first finds a count at least as new (see add_socket).
        auto received = word(w, received_word);
        received.store(received.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        word(w, last_drops_word).store(drops, std::memory_order_release);
    }
}

bool WalkerTally::begin(const sockaddr_storage& source, std::uint64_t run) noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    if (counts_ == nullptr || !address_key(source, high, low)) return false;
    // A few tries: another loop may be rewriting the slot chosen at the same moment.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::size_t chosen = 0;
        std::uint32_t ignored = 0;
        if (!find(high, low, run, chosen, ignored)) {
            // A free slot, else the one that began longest ago (the smallest epoch).
            std::uint32_t oldest = 0;
            for (std::size_t s = 0; s < slots; ++s) {
                const std::uint32_t e = slots_[s].epoch.load(std::memory_order_relaxed);
                if (e == 0) {
                    chosen = s;
                    break;
                }
                if (s == 0 || e < oldest) {
                    oldest = e;
                    chosen = s;
                }
            }
        }
        Slot& slot = slots_[chosen];
        std::uint32_t guard = slot.guard.load(std::memory_order_relaxed);
        if ((guard & 1) != 0 || !slot.guard.compare_exchange_strong(guard, guard + 1, std::memory_order_acquire)) {
            continue;
        }
        std::atomic_thread_fence(std::memory_order_release);
        const bool was_free = slot.epoch.load(std::memory_order_relaxed) == 0;
        slot.high.store(high, std::memory_order_relaxed);
        slot.low.store(low, std::memory_order_relaxed);
        slot.run.store(run, std::memory_order_relaxed);
        std::uint32_t epoch = next_epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (epoch == 0) epoch = next_epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
        slot.epoch.store(epoch, std::memory_order_relaxed);
        slot.guard.store(guard + 2, std::memory_order_release);
        if (was_free) in_use_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

TallyCounts WalkerTally::read(std::size_t port, const sockaddr_storage& source, std::uint64_t run) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::size_t slot = 0;
    std::uint32_t epoch = 0;
    if (counts_ == nullptr || port >= ports_ || !address_key(source, high, low) ||
        !find(high, low, run, slot, epoch)) {
        return {};
    }
    TallyCounts counts{.counted = true};
    for (std::size_t m = 0; m < members_; ++m) add_socket(port * members_ + m, slot, epoch, counts);
    return counts;
}

// Counts of another epoch mean that nothing came from the address on this
// socket since its begin. A restart of the counts between the two reads of
// the epoch is taken as such too.
void WalkerTally::add_socket(std::size_t socket, std::size_t slot, std::uint32_t epoch,
                             TallyCounts& counts) const noexcept {
    std::uint32_t* w = words(socket, slot);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (word(w, epoch_word).load(std::memory_order_acquire) != epoch) return;
        // The drops before the count: the count then includes at least the
        // request whose drops were read, so the drops are never newer.
        const std::uint32_t last = word(w, last_drops_word).load(std::memory_order_acquire);
        const std::uint32_t received = word(w, received_word).load(std::memory_order_relaxed);
        const std::uint32_t first = word(w, first_drops_word).load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (word(w, epoch_word).load(std::memory_order_relaxed) != epoch) continue;
        counts.received += received;
        counts.local_drops += last - first;
        return;
    }
}

}  // namespace brindel
