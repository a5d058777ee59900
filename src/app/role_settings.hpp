#pragma once
// The roles' settings records described once: one field table per record
// says which Args member fills each setting and how the run's summary shows
// it, and drives both. Reading the command line is cli's business, using the
// settings the roles'.

#include <string_view>
#include <vector>

#include "bouncer/bouncer_settings.hpp"
#include "app/cli.hpp"
#include "report/summary.hpp"
#include "walker/walker_settings.hpp"

namespace brindel {

// The walker's settings from the command line; the time limits keep their defaults.
WalkerSettings walker_settings(const Args& args);

// The bouncer's settings from the command line.
BouncerSettings bouncer_settings(const Args& args);

// The walker's settings as the summary's `settings` shows them, without the key.
std::vector<Setting> summary_settings(const WalkerSettings& settings);

// The bouncer's settings as the summary's `settings` shows them, without the key.
std::vector<Setting> summary_settings(const BouncerSettings& settings);

}  // namespace brindel
