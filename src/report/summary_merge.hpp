#pragma once
// The merge of many walkers' summaries of one run into the summary of one
// walker that ran all their sessions: counts and round-trip buckets added,
// verdicts and expectations judged again by the walker's own rules. Reading
// the files is summary_reader's job; printing the answer the program's.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report/summary.hpp"
#include "report/summary_reader.hpp"
#include "runtime/result.hpp"
#include "stats/rtt_histogram.hpp"
#include "stats/run_checks.hpp"

namespace brindel {

// A merged run: its summary, with `expectation_failures` set when the run
// had anything to be judged by, and the checks it was judged against.
struct MergedRun {
    WalkerSummary summary;
    RunChecks checks;
    std::size_t walkers = 0;
    // The capacity all the walkers' searches found together, and for a
    // search without a knee what held the first walker back.
    std::optional<CapacityResult> capacity;
    std::string capacity_bound;
};

// Merges `inputs`, all walker summaries of one run: refused (with a message
// that names two summaries and what differs) when they cover other ports,
// were walked in other wire forms, come from one host id twice, or lack the
// members an exact merge needs. Settings are the first summary's, with the
// sessions of all; the per-port round-trip figures are the largest of the
// walkers' (the run's come from the added buckets and are exact).
Result<MergedRun> merge_summaries(std::span<const StoredSummary> inputs);

// What a run's settings, as its summary shows them, ask the run to show;
// the message names a setting it cannot read.
Result<RunChecks> checks_from_settings(std::span<const Setting> settings);

// The round-trip figures of a snapshot, as the verdicts and the summary show them.
RttSummary rtt_summary(const RttHistogram::Snapshot& snapshot);

}  // namespace brindel
