#pragma once
// Which ports a walk goes to: the bouncer's range as the probe's reply gives
// it, reached at the target either at the same numbers or, behind a
// port-translating NAT, at the ports the user gives (--target-ports), mapped
// in order. It also tells when the probe's answer points to a translation
// nobody accounted for. Probing is walker_probe's business, walking the
// ports the sessions'.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "wire/port_list.hpp"

namespace brindel {

// The bouncer's ports and the first of the ports at the target that lead to
// them, port for port in ascending order.
struct WalkPorts {
    // As the probe's reply gave them, and as every tracer carries them.
    PortRange bouncer;
    // Where the bouncer's first port is reached at the target.
    std::uint16_t target_low = 0;

    // The bouncer's `range`, reached at the same numbers.
    static WalkPorts untranslated(PortRange range) { return {range, range.low}; }

    // Whether the ports at the target differ from the bouncer's.
    bool translated() const { return target_low != bouncer.low; }
    // The ports walked at the target.
    PortRange target() const {
        return {target_low, static_cast<std::uint16_t>(target_low + (bouncer.high - bouncer.low))};
    }
    // The bouncer's port that `target_port`, one of target(), leads to.
    std::uint16_t bouncer_port(std::uint16_t target_port) const {
        return static_cast<std::uint16_t>(bouncer.low + (target_port - target_low));
    }

    friend bool operator==(const WalkPorts&, const WalkPorts&) = default;
};

// The walk over the bouncer's ports `answered` (low <= high), at the
// target's ports `given` when there are any. Fails with the finished
// message when `given` holds another number of ports than `answered`.
Result<WalkPorts> walk_ports(PortRange answered, std::optional<PortRange> given);

// The warning for a probe sent to port `probed` of `target` whose answer
// led to `walk`, or nothing. A probe that crosses no port translation
// reaches the port it was sent to, which then lies in the bouncer's range;
// so a probed port that the walk does not visit at the target means that a
// translation stands between walker and bouncer that the walk does not
// follow. `given` says whether the target's ports came from the user.
std::optional<std::string> translation_warning(std::uint16_t probed, const WalkPorts& walk, bool given,
                                               std::string_view target);

}  // namespace brindel
