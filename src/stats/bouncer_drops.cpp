#include "stats/bouncer_drops.hpp"

#include <fmt/format.h>

namespace brindel {

namespace {

// The bouncer's drops explain the walker's losses when their share comes
// this close to the share the walker lost: what the request path lost never
// reached the bouncer, so the two shares are of different wholes and are
// equal only when nothing else lost anything.
constexpr double explains_all = 0.8;

// "41", "2.5", "0.04", "under 0.01": whole numbers from 10 up, and never a
// share that reads as none when there was some.
std::string percent_text(double p) {
    if (p >= 9.95) return fmt::format("{:.0f}", p);
    if (p >= 0.095) return fmt::format("{:.1f}", p);
    if (p >= 0.005) return fmt::format("{:.2f}", p);
    return "under 0.01";
}

}  // namespace

double BouncerDrops::percent() const {
    const std::uint64_t reached = received + dropped;
    return reached == 0 ? 0.0 : 100.0 * static_cast<double>(dropped) / static_cast<double>(reached);
}

BouncerDrops drops_between(const TotalCounts& before, const TotalCounts& after) {
    return BouncerDrops{static_cast<std::uint32_t>(after.received - before.received),
                        static_cast<std::uint32_t>(after.local_drops - before.local_drops)};
}

std::string format_bouncer_drops_line(const BouncerDrops& drops, std::uint64_t sent, std::uint64_t lost) {
    if (drops.dropped == 0 || lost == 0 || sent == 0) return {};
    const std::string head =
        fmt::format("Bouncer host dropped {} % of the tracers it received", percent_text(drops.percent()));
    const double walker = 100.0 * static_cast<double>(lost) / static_cast<double>(sent);
    if (drops.percent() >= explains_all * walker) return head + ": the bouncer, not the firewall, is the limit\n";
    return head + fmt::format(": that explains a part of the {} % this walker lost\n", percent_text(walker));
}

}  // namespace brindel
