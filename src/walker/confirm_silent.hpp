#pragma once
// The confirmation of silent ports after the walk: the rule for which ports
// of those that answered nothing and got no ICMP error are sent a tracer
// when, and when each is settled. A host limits the ICMP errors it sends to
// one destination (Linux: a burst of six, then one a second), and every port
// of the range shares that one bucket, so a rejecting port can stay silent
// through a whole walk. The confirmation sends its tracers in batches, one
// second after the last ICMP error it saw, when a host that limits its errors
// so has a token again: a batch that brings no error at all shows that no
// port in it rejects, since the token was there to be taken; a batch that
// brings some says nothing of the ports in it that stayed silent. A port is
// settled by an ICMP error, by a reply, or by `tries` batches without an error
// spaced a second apart, and the phase ends when all are or its time is up.
// No IO and no clock: confirm_run.hpp drives it with sockets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/deadline_list.hpp"
#include "stats/verdicts.hpp"
#include "wire/icmp.hpp"

namespace brindel {

// How the confirmation paces itself and when it stops.
struct ConfirmSettings {
    // After an ICMP error, the wait before the next batch: a token's worth of
    // the kernel's default rate limit, and some margin. Also the least time
    // between two tries of one port.
    Clock::duration spacing = std::chrono::milliseconds(1100);
    // How long a batch waits for its replies and errors.
    Clock::duration wait = std::chrono::seconds(1);
    // The phase ends this long after its start, whatever is left.
    Clock::duration limit = std::chrono::seconds(30);
    // Batches without an error that settle a port as silent.
    std::uint32_t tries = 2;
    // The most tracers one port gets, conclusive or not.
    std::uint32_t most_tries = 6;
    // The most ports in one batch: below the global ICMP burst of a Linux
    // host (50), so that only the per-destination limit is in play.
    std::size_t batch = 32;
};

// The default of --confirm-time.
inline constexpr auto default_confirm_time = std::chrono::seconds(30);

class ConfirmSilent {
public:
    // Confirms `ports` (ascending, as walked at the target), starting at `start`.
    ConfirmSilent(std::vector<std::uint16_t> ports, const ConfirmSettings& settings, Clock::time_point start);

    // What to do next: send one tracer to each port of `send` and wait for
    // them until `until`; with nothing to send, wait until `until`; when
    // `done`, the phase is over.
    struct Step {
        std::vector<std::uint16_t> send;
        Clock::time_point until{};
        bool done = false;
    };
    // Settles the batch whose wait has ended (if one was out) and says what
    // comes next, at `now`.
    Step next(Clock::time_point now);

    // A reply from `port` to a tracer of the batch that is out.
    void on_reply(std::uint16_t port);
    // An ICMP error for a tracer of the batch that is out, sent to `port`, at `now`.
    void on_icmp(std::uint16_t port, const IcmpDetail& icmp, Clock::time_point now);

    // The ports, ascending, and what each one's confirmation found.
    std::span<const std::uint16_t> ports() const { return ports_; }
    std::span<const ConfirmOutcome> outcomes() const { return outcomes_; }
    // The last ICMP error of port number `i` of ports(), if any.
    const std::optional<IcmpDetail>& icmp(std::size_t i) const { return icmp_[i]; }
    // Ports settled so far, and of them those refused by an ICMP error.
    std::size_t finished() const { return finished_; }
    std::size_t rejected() const { return rejected_; }
    // Whether the time ran out before every port was settled.
    bool cut_short() const { return cut_short_; }

private:
    // Per port: where the batch out has it, and its conclusive silent tries.
    struct Track {
        bool in_batch = false;
        bool replied = false;
        bool refused = false;
        std::uint32_t silent_tries = 0;
        Clock::time_point last_try{};
    };
    std::ptrdiff_t find(std::uint16_t port) const;
    void settle_batch();
    void finish(std::size_t i);

    std::vector<std::uint16_t> ports_;
    std::vector<ConfirmOutcome> outcomes_;
    std::vector<std::optional<IcmpDetail>> icmp_;
    std::vector<Track> track_;
    std::vector<std::size_t> batch_;
    ConfirmSettings settings_;
    Clock::time_point end_;
    Clock::time_point ready_at_;  // the earliest time for the next batch
    std::size_t errors_in_batch_ = 0;
    std::size_t cursor_ = 0;  // where the next batch starts looking, so that every port gets its turn
    std::size_t finished_ = 0;
    std::size_t rejected_ = 0;
    bool cut_short_ = false;
};

// The ports of `ports` (ascending) that the confirmation takes: those that
// answered none of their judged tracers, had no ICMP error and no late reply.
std::vector<std::uint16_t> silent_ports(std::span<const PortOutcome> ports);

// The totals of `confirm`, which took `elapsed` of at most `limit`.
ConfirmTotals totals_of(const ConfirmSilent& confirm, Clock::duration limit, Clock::duration elapsed);

// Puts what `confirm` found into the outcomes of its ports (`ports` ascending):
// the counts, and an ICMP report where the port had none.
void record_confirmation(const ConfirmSilent& confirm, std::span<PortOutcome> ports);

}  // namespace brindel
