#pragma once
// The bouncer's own counts of the tracers of a few walker runs, port by
// port, so that a walker can tell whether its lost tracers were lost on the
// way in, on the way back or on the bouncer's host. A walker asks for them
// (ask_tally_begin) with the key; nothing else adds a run, so the table
// stays bounded and datagrams of a sender without the key cannot grow it.
//
// A run is named by its address and a random run id (ask_run), which its
// tracers carry as their payload: a begin of another run, forged in the
// walker's name or sent by a second walker on its host, starts counts of its
// own and leaves this run's alone, and the tracers of the one do not count
// for the other. A walker of an earlier version begins with no run id (0):
// its counts are its address's, every tracer from the address counts.
// Which requests count and what a reply carries is bouncer_answer's business.
//
// Cost on the datagram path: while no walker has asked, one relaxed load.
// Once one has, each plain keyed request compares its source with the
// addresses in the table (`slots`, each guarded by a sequence number) and,
// for a match, updates the counts of its port, socket and slot. A port
// served by several sockets (one per loop) keeps counts per socket, each
// written by the one loop that serves that socket, and summed, rarely, by
// whichever loop answers the walker's question: no lock, no shared cache line
// written by two loops, no allocation. The counts take `slots` x 16 bytes per
// socket in memory that is mapped once and touched only where a walker is counted.

#include <atomic>
#include <array>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "wire/extension.hpp"

namespace brindel {

class WalkerTally {
public:
    // Walker addresses counted at once; a new one takes the place of the one
    // that began longest ago.
    static constexpr std::size_t slots = 8;

    // Room for ports 0 to `ports` - 1 (indices into the bouncer's range),
    // each served by `members` sockets; without memory for them the tally
    // counts nothing (`ready` is false).
    explicit WalkerTally(std::size_t ports, std::size_t members = 1);
    ~WalkerTally();
    WalkerTally(const WalkerTally&) = delete;
    WalkerTally& operator=(const WalkerTally&) = delete;

    // Whether the tally has its memory.
    bool ready() const { return counts_ != nullptr; }

    // Counts one plain keyed request from `source` with `payload` on port
    // `port`, taken by its socket `member`, for every run of that address
    // whose run id is the payload or 0; `drops` is that socket's drop count
    // that came with it. Only the loop that serves that socket calls this.
    void count(std::size_t port, const sockaddr_storage& source, std::uint64_t payload, std::uint32_t drops,
               std::size_t member = 0) noexcept {
        if (in_use_.load(std::memory_order_relaxed) == 0) return;
        count_in_slots(port * members_ + (member < members_ ? member : 0), source, payload, drops);
    }

    // Starts counting the requests of run `run` (0: the address's own) from
    // `source`'s address anew on every port (any loop); false when the table
    // was taken by others at the same moment.
    bool begin(const sockaddr_storage& source, std::uint64_t run = 0) noexcept;

    // The counts of run `run` of `source`'s address on port `port` since its
    // begin, summed over the port's sockets (any loop). Each socket's pair is
    // consistent in one direction: the drops are those of a request already
    // in the count, never of a later one (the count may have grown past them
    // while they were read).
    TallyCounts read(std::size_t port, const sockaddr_storage& source, std::uint64_t run = 0) const noexcept;

private:
    // One walker run. `guard` is odd while the slot is rewritten; `epoch`
    // is 0 for a slot never used, and new with each begin, so that counts of
    // an earlier begin or an earlier run are told apart.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> guard{0};
        std::atomic<std::uint32_t> epoch{0};
        std::atomic<std::uint64_t> high{0};
        std::atomic<std::uint64_t> low{0};
        std::atomic<std::uint64_t> run{0};
    };

    // Slot `s`'s epoch when it holds the address and a run that `matches` (0 otherwise).
    template <class Matches>
    std::uint32_t epoch_of(std::size_t s, std::uint64_t high, std::uint64_t low, Matches matches) const noexcept;
    // The slot that holds run `run` of the address and its epoch, if one does.
    bool find(std::uint64_t high, std::uint64_t low, std::uint64_t run, std::size_t& slot,
              std::uint32_t& epoch) const noexcept;
    // `socket` numbers a port's socket: port x members + member.
    void count_in_slots(std::size_t socket, const sockaddr_storage& source, std::uint64_t payload,
                        std::uint32_t drops) noexcept;
    // The counts of one socket, added to `counts`.
    void add_socket(std::size_t socket, std::size_t slot, std::uint32_t epoch, TallyCounts& counts) const noexcept;
    // The four words of (socket, slot): epoch, received, drops at the first count, drops at the last.
    std::uint32_t* words(std::size_t socket, std::size_t slot) const noexcept;

    std::array<Slot, slots> slots_;
    std::atomic<std::uint32_t> in_use_{0};
    std::atomic<std::uint32_t> next_epoch_{0};
    std::size_t ports_ = 0;
    std::size_t members_ = 1;
    std::size_t bytes_ = 0;
    std::uint32_t* counts_ = nullptr;
};

}  // namespace brindel
