#pragma once
// Reads a walker's JSON summary (docs/summary.md) back into the record it was
// written from, with what a record cannot hold: the verdicts as the run
// judged them and whether it carries the members an exact merge needs. The
// comparison and the merge of summaries are left to their own modules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/summary.hpp"
#include "stats/capacity_search.hpp"
#include "runtime/result.hpp"
#include "stats/verdict_changes.hpp"
#include "stats/verdicts.hpp"

namespace brindel {

// One walker summary as read back.
struct StoredSummary {
    // Where it was read from, as given: messages name the summary by it.
    std::string name;
    WalkerSummary summary;
    // Each port's verdict as the summary states it, in the order of summary.ports.
    std::vector<Verdict> verdicts;
    // Whether it has the members that summaries of this version add for an
    // exact merge: the round-trip buckets and every port's counts after the
    // first walk and of flows silent through several tracers.
    bool exact = false;
    // The capacity search of the run, if it made one ("capacity"), and for a
    // search that found no knee what held the walker back.
    std::optional<CapacityResult> capacity;
    std::string capacity_bound;
};

// Reads the summary `text`; `name` goes into the messages, which say what is
// missing or wrong ("Summary a.json: ports[3].rcvd is not a count").
Result<StoredSummary> read_walker_summary(std::string_view text, std::string name);

// Reads the summary file at `path`; "-" reads standard input.
Result<StoredSummary> load_walker_summary(const std::string& path);

// Each port's state for a comparison: the verdict as the summary states it,
// the ICMP kind of a rejected port and the loss share of its counts.
std::vector<PortState> stored_states(const StoredSummary& stored);

// Reads an RFC 3339 time as the summary writes it ("2025-01-31T13:05:09.042Z").
std::optional<ReportTime> parse_summary_time(std::string_view text);

}  // namespace brindel
