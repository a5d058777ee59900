#include "bouncer/reply_route.hpp"

#include <unistd.h>

#include "log/log.hpp"

namespace brindel {

using log::target::bouncer;

bool ReplyRoutes::in_range(std::uint16_t port) const noexcept {
    return port >= base_port_ && std::size_t{port} - base_port_ < ports_;
}

std::size_t ReplyRoutes::place(std::uint16_t port, std::uint16_t member) const noexcept {
    return (std::size_t{port} - base_port_) * members_ + (member < members_ ? member : 0);
}

ReplyRoutes::ReplyRoutes(std::uint16_t base_port, std::size_t ports, HoldLimits limits, std::size_t members)
    : base_port_(base_port),
      ports_(ports),
      members_(members == 0 ? 1 : members),
      limits_(limits),
      live_(new std::atomic<int>[ports * members_]),
      parked_(new std::atomic<int>[ports * members_]) {
    for (std::size_t i = 0; i < ports_ * members_; ++i) {
        live_[i].store(-1, std::memory_order_relaxed);
        parked_[i].store(-1, std::memory_order_relaxed);
    }
}

// Every port that ends closes the parked sockets when it is the last; what
// is left here is only a socket parked by a port that never said it started.
ReplyRoutes::~ReplyRoutes() {
    for (std::size_t i = 0; i < ports_ * members_; ++i) {
        const int fd = parked_[i].exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }
}

// Two ports may each take the last place at the same moment; the one that
// finds it gone gives it back, so the count never stays above the limit.
bool ReplyRoutes::take_hold() noexcept {
    if (held_.fetch_add(1, std::memory_order_relaxed) < limits_.most) return true;
    held_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void ReplyRoutes::socket_opened(std::uint16_t port, int fd, std::uint16_t member) noexcept {
    if (!in_range(port)) return;
    open_.fetch_add(1, std::memory_order_relaxed);
    live_[place(port, member)].store(fd, std::memory_order_release);
}

int ReplyRoutes::socket_of(std::uint16_t port, std::uint16_t member) const noexcept {
    if (!in_range(port)) return -1;
    return live_[place(port, member)].load(std::memory_order_acquire);
}

// A port sends from another's socket only while it serves, that is between
// its own socket_opened and socket_closing. Once every port that started
// has come here, none serves, and no socket of the range is in use; only
// then are they closed, and a port that starts later finds none of them.
void ReplyRoutes::socket_closing(std::uint16_t port, int fd, std::uint16_t member) noexcept {
    if (!in_range(port)) {
        ::close(fd);
        return;
    }
    parked_[place(port, member)].store(fd, std::memory_order_release);
    if (open_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (std::size_t i = 0; i < ports_ * members_; ++i) {
        const int parked = parked_[i].exchange(-1, std::memory_order_acq_rel);
        if (parked < 0) continue;
        int expected = parked;
        live_[i].compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
        ::close(parked);
    }
}

ReplyRoute route_reply(TaskId id, std::uint16_t port, const ExtensionRequest& request,
                       std::span<std::byte, extended_size> reply, ReplyRoutes& routes, BouncerCounters& counters,
                       std::uint16_t member) {
    ReplyRoute route;
    if ((request.asks & ask_other_port) != 0) {
        const int socket = request.reply_port == port ? -1 : routes.socket_of(request.reply_port, member);
        if (request.reply_port == port || socket >= 0) {
            route.socket = socket;
            add_answer(ask_other_port, reply);
        } else {
            BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} refused to reply from port {}, which it does not serve", id,
                                  request.reply_port);
        }
    }
    if ((request.asks & ask_delay) != 0) {
        const std::chrono::milliseconds delay(request.delay_ms);
        if (delay > routes.limits().longest) {
            count(counters.held_refused);
            BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} refused to hold a reply for {} ms, longer than {} ms", id,
                                  request.delay_ms, routes.limits().longest.count());
        } else if (delay.count() == 0) {
            add_answer(ask_delay, reply);
        } else if (routes.take_hold()) {
            route.delay = delay;
            add_answer(ask_delay, reply);
        } else {
            count(counters.held_refused);
            BRINDEL_WARN_LIMITED(bouncer,
                                 "Bouncer id {} holds as many replies as it may ({}, --max-held): a reply asked for "
                                 "after {} ms leaves at once",
                                 id, routes.limits().most, request.delay_ms);
        }
    }
    return route;
}

void cut_short(std::span<std::byte, extended_size> reply) noexcept { withdraw_answer(ask_delay, reply); }

}  // namespace brindel
