#pragma once
// The loop breaker that needs no help from the other end: a small table, one
// per engine loop, of the last request each source had answered, so that the
// same request coming back from the same source (a bouncer of any version
// answering our reply with its own) is dropped instead of answered again.
// Which datagrams reach it, and what is counted, is bouncer_answer's.
//
// A loop between two bouncers that share the key repeats one request: the
// same seq, key and payload (bytes 0 to 23, which every bouncer copies into
// its reply) from the same source address and port to the same address and
// port of ours, again and again. A walker never sends one seq twice from one
// socket to one place, except a retransmission
// of a probe or a question, whose bytes are the same as the first time,
// bytes 24 to 31 included, and which comes after a round of its own. So a
// repeat is dropped when its bytes 24 to 31 differ from those of the request
// answered (they are then another bouncer's range and mark: a reply), and
// when they are the same but come sooner than `window_ms` after the last
// answer, a window that doubles with each exact repeat answered (up to
// `window_ms` << `longest_backoff`). A loop whose other end writes back the
// very bytes we answered (a bouncer of the last release answering a request
// forged with its own range) and whose round trip is longer than the window
// therefore goes round a few times, ever more slowly, and then about once
// per window at its longest; a walker's retransmissions, a second or so
// apart, are answered after at most that long.
//
// The table is direct-mapped by a hash of the source, seeded at random, so a
// sender cannot aim at the slot of another source: a flood of other sources
// only overwrites slots, which lets a loop go round once more before its next
// repeat is caught, and never grows anything. Cost on the datagram path: one
// hash, one slot read and written, one read of the coarse clock; no lock, no
// allocation. Each loop has its own table. With SO_REUSEPORT, the kernel
// hashes a source's address and port to one socket of the group, so the
// repeats of one loop reach the same socket, and so the same loop's table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/udp_msg.hpp"

namespace brindel {

class RepeatGuard {
public:
    // Sources remembered at once, and how long an exact repeat of an answered
    // request counts as a loop rather than a retransmission.
    static constexpr std::size_t slots = 4096;
    static constexpr std::uint32_t window_ms = 100;
    static constexpr std::uint32_t longest_backoff = 6;

    RepeatGuard();

    // Whether `request` (its first 32 bytes), received on port `port` with
    // `info`, repeats the last request answered for its source, and should be
    // dropped; when it does not, it is remembered as that source's last
    // answered request.
    bool repeated(std::span<const std::byte> request, const ReceivedInfo& info, std::uint16_t port) noexcept;

private:
    struct Slot {
        std::uint64_t request = 0;  // a hash of the source and bytes 0 to 23; 0 for an empty slot
        std::uint64_t tail = 0;     // bytes 24 to 31 as they came
        std::uint32_t when = 0;     // when it was last answered, in milliseconds of the coarse clock
        std::uint32_t answered = 0; // exact repeats answered since the first
    };

    std::uint64_t seed_;
    std::array<Slot, slots> table_{};
};

}  // namespace brindel
