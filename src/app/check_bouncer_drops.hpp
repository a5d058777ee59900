#pragma once
// The bouncer's own drops as the walker controller asks them, by default
// wherever the bouncer tells its totals: the probe asks them once
// (ask_totals), and after the drain a walker that lost tracers asks again and
// says in one verdict line what the bouncer host dropped meanwhile and
// whether that is the limit. The questions are walker/bouncer_totals_check's,
// the judgement and the line stats/bouncer_drops'.

#include <memory>

#include "app/walker_check.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> bouncer_drops_check();

}  // namespace brindel
