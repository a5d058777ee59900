#pragma once
// When and from where a bouncer's reply leaves, for the two asks that change
// it: a reply held for the milliseconds the request names (ask_delay), and a
// reply sent from another port of the range (ask_other_port). The bounds on
// held replies (how long one may be held, how many the process holds at once)
// and the sockets of the range that a reply may leave from are kept here.
// Holding and sending are the engines' (engine/held_replies.hpp, the drivers).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "bouncer/hold_limits.hpp"
#include "runtime/runtime.hpp"
#include "stats/counters.hpp"
#include "wire/extension.hpp"

namespace brindel {

// How one reply leaves: at once or after `delay`, from the socket of the port
// that took the request or from `socket`, another port's.
struct ReplyRoute {
    int socket = -1;  // -1: the port's own
    std::chrono::milliseconds delay{0};

    bool held() const { return delay.count() > 0; }
};

// What the ports of one bouncer share for the routes of their replies: the
// hold limits with the count of replies held now, and the socket of every
// port of the range. Ports of several loops read and write it; each member is
// one atomic word, so no lock is taken.
class ReplyRoutes {
public:
    // For the `ports` ports from `base_port`, each served by `members` sockets.
    ReplyRoutes(std::uint16_t base_port, std::size_t ports, HoldLimits limits, std::size_t members = 1);
    ~ReplyRoutes();
    ReplyRoutes(const ReplyRoutes&) = delete;
    ReplyRoutes& operator=(const ReplyRoutes&) = delete;

    const HoldLimits& limits() const { return limits_; }

    // Takes one place among the replies held; false when all are taken.
    bool take_hold() noexcept;
    // Gives back the place of a held reply that has been sent.
    void hold_done() noexcept { held_.fetch_sub(1, std::memory_order_relaxed); }
    // The replies held now.
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

    // Member `member` of port `port`, served from socket `fd`, has started (its loop's thread).
    void socket_opened(std::uint16_t port, int fd, std::uint16_t member = 0) noexcept;
    // The socket of member `member` of `port` (of member 0 when the port has
    // fewer), or -1 when the port is not of the range or that socket has not started.
    int socket_of(std::uint16_t port, std::uint16_t member = 0) const noexcept;
    // Member `member` of port `port` has ended and gives up `fd`. Another
    // port may still send a reply from it, so the sockets close together
    // once the last socket that had started has ended.
    void socket_closing(std::uint16_t port, int fd, std::uint16_t member = 0) noexcept;

private:
    bool in_range(std::uint16_t port) const noexcept;
    std::size_t place(std::uint16_t port, std::uint16_t member) const noexcept;

    std::uint16_t base_port_;
    std::size_t ports_;
    std::size_t members_;
    HoldLimits limits_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> open_{0};
    std::unique_ptr<std::atomic<int>[]> live_;    // the socket of each port while it may send
    std::unique_ptr<std::atomic<int>[]> parked_;  // the socket of each port that has ended
};

// Decides how the reply to extended request `request`, which port `port`
// (task `id`) took and whose reply extension is already written in `reply`,
// leaves, and adds the asks of delay and port it answers to the reply's.
// A delay longer than the limit, or one the process has no room left to
// hold, is refused (counted as held_refused) and the reply leaves at once; a
// port outside the range is refused and the reply leaves from `port`. A
// reply from another port leaves from that port's socket of the same
// `member` as the socket that took the request.
ReplyRoute route_reply(TaskId id, std::uint16_t port, const ExtensionRequest& request,
                       std::span<std::byte, extended_size> reply, ReplyRoutes& routes, BouncerCounters& counters,
                       std::uint16_t member = 0);

// Makes a held reply that leaves before its time say so: it no longer
// answers the delay it was asked for.
void cut_short(std::span<std::byte, extended_size> reply) noexcept;

}  // namespace brindel
