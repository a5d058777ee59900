#pragma once
// The loss direction as the walker controller asks it: after the drain, on
// by default where the bouncer speaks the wire extension and a port is open
// to ask through (--loss-direction insists on it, --no-loss-direction
// leaves it out); its probe asks the bouncer to begin counting. Its verdict
// block, the "loss_direction" summary member and each port's "direction".
// The questions are walker/direction_check's, the judgement
// stats/loss_direction's.

#include <cstdint>
#include <memory>

#include "app/walker_check.hpp"
#include "stats/loss_direction.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> loss_direction_check();

// The "loss_direction" member, and a port's "direction" member when the port was asked about.
void write_loss_direction_member(SummaryWriter& w, const DirectionReport& report);
void write_direction_port_member(SummaryWriter& w, const DirectionReport& report, std::uint16_t port);

}  // namespace brindel
