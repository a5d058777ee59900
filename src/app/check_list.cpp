// The walker's checks and searches, listed once. Within a phase they run in
// this order, and in this order they write their verdict lines, summary
// members and metrics; a new check is one line here.

#include "app/walker_check.hpp"

#include "app/check_baseline.hpp"
#include "app/check_capacity.hpp"
#include "app/check_expected_ports.hpp"
#include "app/check_filtering.hpp"
#include "app/check_loss_direction.hpp"
#include "app/check_nat.hpp"
#include "app/check_state_timeout.hpp"

namespace brindel {

WalkerChecks walker_checks() {
    return {expected_ports_check(), nat_check(),       loss_direction_check(), capacity_searches(),
            filtering_check(),      state_timeout_check(), baseline_check()};
}

}  // namespace brindel
