/*
 * Decides which ports at the target stand for the bouncer's range, and words the messages for when
 * the two don't fit. The mapping is by offset from the first port, so a range given by the user is
 * checked for its size and then reduced to its low end. The warning is made from the finished
 * walk, so walk_ports comes first.
 */
#include "walker/walk_ports.hpp"

#include <fmt/format.h>

namespace brindel {

namespace {

std::string ports_text(std::size_t count) { return fmt::format("{} {}", count, count == 1 ? "port" : "ports"); }

// " for instance --target-ports LOW-HIGH" for the `count` ports from `low`, when they fit below 65536.
std::string example(std::uint16_t low, std::size_t count) {
    // The sum is done in size_t so that it can't wrap at 16 bits: 10 ports from 65530 would end at
    // 65539, so the message goes without an example.
    if (std::size_t{low} + count - 1 > 65535) return {};
    const PortRange range{low, static_cast<std::uint16_t>(low + count - 1)};
    return fmt::format(", for instance --target-ports {}", to_string(range));
}

}  // namespace

Result<WalkPorts> walk_ports(PortRange answered, std::optional<PortRange> given) {
    if (!given) return WalkPorts::untranslated(answered);
    // Only the counts must match; the numbers may differ or overlap, as 4000-4003 reached at
    // 4002-4005.
    if (given->count() != answered.count()) {
        return Result<WalkPorts>::failure(fmt::format(
            "--target-ports {} holds {}, but the bouncer's range {}, which the probe learned, holds {}: give as many "
            "ports as the bouncer has{}",
            to_string(*given), ports_text(given->count()), to_string(answered), answered.count(),
            example(given->low, answered.count())));
    }
    return WalkPorts{answered, given->low};
}

std::optional<std::string> translation_warning(std::uint16_t probed, const WalkPorts& walk, bool given,
                                               std::string_view target) {
    // The test is against the ports at the target, since the probe was sent to one of those. With
    // bouncer ports 4000-4003 walked from 5000, a probe to 5001 passes and one to 4001 warns.
    if (walk.target().contains(probed)) return std::nullopt;
    if (given) {
        return fmt::format("Probe to port {} was answered, but {} is not among --target-ports {}, which lead in "
                           "order to the bouncer's ports {}: check that both name ports of the same translation",
                           probed, probed, to_string(walk.target()), to_string(walk.bouncer));
    }
    return fmt::format("Probe to port {} was answered with the bouncer's ports {} to {}, which do not include {}: a "
                       "port translation (DNAT) is likely, and ports {} of {} may not lead to the bouncer; give the "
                       "ports to walk at the target with --target-ports{}",
                       probed, walk.bouncer.low, walk.bouncer.high, probed, to_string(walk.bouncer), target,
                       example(probed, walk.bouncer.count()));
}

}  // namespace brindel
