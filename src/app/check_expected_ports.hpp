#pragma once
// The check of the walker's expectations against the probed range
// (--expect, --expect-open, --expect-blocked): after the probe, before any
// tracer, a port that an expectation names outside the bouncer's range
// refuses the run (exit status 2), since it could only fail at the end.
// Judging the expectations at the end is stats/run_checks'.

#include <memory>

#include "app/walker_check.hpp"

namespace brindel {

std::shared_ptr<WalkerCheck> expected_ports_check();

}  // namespace brindel
