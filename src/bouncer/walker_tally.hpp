#pragma once
// The bouncer's own counts of the tracers of a few walker addresses, port by
// port, so that a walker can tell whether its lost tracers were lost on the
// way in, on the way back or on the bouncer's host. A walker asks for them
// (ask_tally_begin) with the key; nothing else adds an address, so the table
// stays bounded and datagrams of a sender without the key cannot grow it.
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

    // Counts one plain keyed request from `source` on port `port`, taken by
    // its socket `member`; `drops` is that socket's drop count that came with
    // it. Only the loop that serves that socket calls this.
    void count(std::size_t port, const sockaddr_storage& source, std::uint32_t drops,
               std::size_t member = 0) noexcept {
        if (in_use_.load(std::memory_order_relaxed) == 0) return;
        count_in_slot(port * members_ + (member < members_ ? member : 0), source, drops);
    }

    // Starts counting the requests from `source`'s address anew on every
    // port (any loop); false when the table was taken by others at the same moment.
    bool begin(const sockaddr_storage& source) noexcept;

    // The counts of `source`'s address on port `port` since its begin, summed
    // over the port's sockets (any loop).
    TallyCounts read(std::size_t port, const sockaddr_storage& source) const noexcept;

private:
    // One walker address. `guard` is odd while the slot is rewritten; `epoch`
    // is 0 for a slot never used, and new with each begin, so that counts of
    // an earlier begin or an earlier address are told apart.
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> guard{0};
        std::atomic<std::uint32_t> epoch{0};
        std::atomic<std::uint64_t> high{0};
        std::atomic<std::uint64_t> low{0};
    };

    // The slot that holds `source`'s address and its epoch, if one does.
    bool find(std::uint64_t high, std::uint64_t low, std::size_t& slot, std::uint32_t& epoch) const noexcept;
    // `socket` numbers a port's socket: port x members + member.
    void count_in_slot(std::size_t socket, const sockaddr_storage& source, std::uint32_t drops) noexcept;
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
