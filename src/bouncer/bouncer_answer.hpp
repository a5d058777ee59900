#pragma once
// Every rule of a bouncer port's answer, on either engine: the start of a
// port's socket, the counts of what it receives, the loop guards (never
// answer what may be one of our own replies or another bouncer's, nor the
// repeat of a request just answered), decoding and the key check, the
// bytes that turn a request into its reply (and, for an extended request,
// extension_answer.hpp's), when and from where it leaves (reply_route.hpp)
// and the count of its send.
// Receiving and sending are the engines' drivers' (epoll_port.cpp,
// ring_port.cpp), which call answer() for each datagram and nothing else decides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "bouncer/bouncer_totals.hpp"
#include "bouncer/repeat_guard.hpp"
#include "bouncer/reply_route.hpp"
#include "bouncer/walker_tally.hpp"
#include "stats/counters.hpp"
#include "wire/extension.hpp"
#include "wire/protocol.hpp"
#include "runtime/runtime.hpp"
#include "wire/udp_msg.hpp"

namespace brindel {

// Where the port range starts in a datagram: bytes 24 to 31 hold low, high
// and four reserved bytes.
inline constexpr std::size_t range_offset = 24;
inline constexpr std::size_t range_size = datagram_size - range_offset;

// Which wire a bouncer answers on: with the extension, or only the plain
// 32-byte wire of earlier versions (--plain-wire).
enum class Wire { Extended, Plain };

// What every port of one bouncer answers by: its key and its range, with the
// range's bytes encoded once, and, when it answers the extension, the tally
// of the walkers that asked for their counts.
// A port may be served by `members` sockets (one per loop, in a SO_REUSEPORT
// group), each numbered by its member index; the tally and the routes keep
// one place per member, and `totals` reads the counts of every socket.
struct PortRules {
    PortRules(std::uint64_t key, std::uint16_t base_port, std::uint16_t end_port, Wire wire = Wire::Extended,
              HoldLimits limits = {}, std::size_t members = 1);
    std::uint64_t key;
    std::uint16_t base_port;
    std::uint16_t end_port;
    std::size_t members = 1;
    std::array<std::byte, range_size> range{};
    // Null on the plain wire.
    std::shared_ptr<WalkerTally> tally;
    // Null on the plain wire: every reply leaves at once from its own port.
    std::shared_ptr<ReplyRoutes> routes;
    // Null on the plain wire: no one asks for the bouncer's totals.
    std::shared_ptr<BouncerTotals> totals;

    // Turns an accepted request into its reply in place: the reply differs
    // from it only in bytes 24 to 31 (the range and the reply mark), so its
    // seq, key and payload stay as they arrived and nothing is re-encoded.
    void make_reply(std::span<std::byte, datagram_size> request) const;
};

// Whether a datagram may be one of this bouncer's own replies: it comes from
// a port of the range and from an address of this host. Such a datagram is
// never answered, since two ports answering each other's replies would
// bounce one datagram between them for ever.
bool from_own_range(const ReceivedInfo& info, const PortRules& rules);

// Decodes a received request and checks its key; a refused one is counted
// and logged here.
bool accept_request(TaskId id, std::span<const std::byte> datagram, const ReceivedInfo& info, std::uint64_t key,
                    BouncerCounters& counters);

// Logs a port's start line, asks the kernel for what its answers need (the
// local address of each request, the drop count), warning when it cannot,
// and makes the socket one that other ports' replies may leave from; `member`
// numbers it among the sockets of its port.
void start_port_socket(TaskId id, int fd, int family, std::uint16_t port, const PortRules& rules,
                       std::uint16_t member = 0);

// What answer() decided: the reply's length (0 for no reply) and how it leaves.
struct ReplyPlan {
    std::size_t size = 0;
    ReplyRoute route;
};

// Judges one datagram that port `id` (number `port`) took from its socket:
// `datagram` holds its first bytes (`size` of them, at most 64 judged) and
// room for 64, and `info` what the kernel told with it; `repeats` is the
// table of the loop that serves the port. Counts it, and either
// refuses it (size 0) or turns it into its reply in place and returns the
// reply's length (32, or 64 for an extended request of at least 64 bytes),
// to be sent from the address the request was sent to, back to its source,
// as its route says: at once or after a delay, from this port's socket or
// another's of the range (the socket of the same `member`, which numbers the
// socket that took the datagram among those of its port).
ReplyPlan answer(TaskId id, std::uint16_t port, std::span<std::byte, largest_datagram> datagram, std::size_t size,
                 const ReceivedInfo& info, const PortRules& rules, RepeatGuard& repeats, BouncerCounters& counters,
                 std::uint16_t member = 0);

// Counts the outcome of a reply's send: 0, or the errno it failed with.
void reply_sent(TaskId id, int error, BouncerCounters& counters);

// Counts the outcome of the send of a reply that was held, and gives its place back.
void held_reply_sent(TaskId id, int error, const PortRules& rules, BouncerCounters& counters);

// Counts a held reply dropped unsent (its bouncer ends), and gives its place back.
void held_reply_dropped(const PortRules& rules, BouncerCounters& counters);

// Counts a reply that was to be held and may not be (its destination holds
// its share already); it leaves at once, cut short, and its send is counted
// as a held reply's.
void held_reply_refused(BouncerCounters& counters);

// Takes the final drop count of port socket `fd`, which is about to close:
// drops after the last datagram it received come with no datagram.
void port_closing(int fd, BouncerCounters& counters);

// Closes the socket `fd` of port `port` (its `member`), which has ended; on
// the extended wire, once no other port may still send a reply from it.
void close_port_socket(int fd, std::uint16_t port, const PortRules& rules, std::uint16_t member = 0);

// Counts and logs a receive that failed with `error`.
void receive_failed(TaskId id, int error, BouncerCounters& counters);

}  // namespace brindel
