#pragma once
// The counts of a port's outcome that add up over walkers: one table that the
// summary writes and reads them by and that a merge of many walkers' summaries
// adds them by, so that a new count of PortOutcome is one line here. What the
// counts mean, and the verdict they lead to, is left to stats/verdicts.

#include <array>
#include <cstdint>
#include <string_view>

#include "stats/verdicts.hpp"

namespace brindel {

// Where a count stands in a port's summary object: among the members the
// summary has always had, or after all of them (added for exact merges).
enum class OutcomePlace { Shown, Added };

// One count of PortOutcome, named as the summary's port object names it.
struct OutcomeCount {
    std::string_view name;
    std::uint64_t PortOutcome::*count;
    OutcomePlace place;
};

// Every count of PortOutcome that adds up over walkers, Added ones in the
// order the summary writes them.
inline constexpr std::array outcome_counts{
    OutcomeCount{"sent", &PortOutcome::sent, OutcomePlace::Shown},
    OutcomeCount{"rcvd", &PortOutcome::rcvd, OutcomePlace::Shown},
    OutcomeCount{"lost", &PortOutcome::lost, OutcomePlace::Shown},
    OutcomeCount{"unreachable", &PortOutcome::unreachable, OutcomePlace::Shown},
    OutcomeCount{"flows_attempted", &PortOutcome::flows_attempted, OutcomePlace::Shown},
    OutcomeCount{"flows_answered", &PortOutcome::flows_answered, OutcomePlace::Shown},
    OutcomeCount{"send_error", &PortOutcome::send_error, OutcomePlace::Added},
    OutcomeCount{"settled_after_first", &PortOutcome::settled_after_first, OutcomePlace::Added},
    OutcomeCount{"lost_after_first", &PortOutcome::lost_after_first, OutcomePlace::Added},
    OutcomeCount{"unreachable_after_first", &PortOutcome::unreachable_after_first, OutcomePlace::Added},
    OutcomeCount{"flows_unanswered_repeatedly", &PortOutcome::flows_unanswered_repeatedly, OutcomePlace::Added},
};

// Adds every count of `from` to `into`.
inline void add_counts(PortOutcome& into, const PortOutcome& from) {
    for (const OutcomeCount& c : outcome_counts) into.*c.count += from.*c.count;
}

}  // namespace brindel
