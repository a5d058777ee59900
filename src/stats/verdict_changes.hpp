#pragma once
// The comparison of a run's port verdicts with those of a baseline run: which
// ports changed, which came into or left the range, and the lines that show
// it to a person. It judges stored and live results alike from the states
// given to it; reading summaries and writing JSON are left to report/.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stats/verdicts.hpp"
#include "wire/icmp.hpp"

namespace brindel {

// What a comparison looks at of one port: its verdict, the ICMP kind of a
// rejected one and the loss share (0 to 1) of a lossy one.
struct PortState {
    std::uint16_t port = 0;
    Verdict verdict = Verdict::Unused;
    std::optional<IcmpKind> icmp;
    double loss = 0.0;

    friend bool operator==(const PortState&, const PortState&) = default;
};

// The state of a port from its outcome, as classify_port judges it.
PortState state_of(const PortOutcome& port);

// The state as a change line shows it: "rejected (port unreachable)",
// "lossy (12.5% lost)", "open".
std::string state_text(const PortState& state);

// Why a port counts as changed.
enum class ChangeKind { Verdict, IcmpKind, Added, Removed };

// The word a change's kind is shown by: "verdict", "icmp kind", "added", "removed".
std::string_view to_string(ChangeKind kind);

// One changed port: its state in the baseline and now (one of them missing
// for a port added or removed).
struct PortChange {
    std::uint16_t port = 0;
    ChangeKind kind = ChangeKind::Verdict;
    std::optional<PortState> before;
    std::optional<PortState> after;
};

// The outcome of a comparison: the changes, ascending by port, and what
// was compared.
struct VerdictComparison {
    std::vector<PortChange> changes;
    std::size_t shared = 0;  // ports in both runs
    // The ranges of the two runs (low, high, count), for the line that says
    // they differ; count 0 for a run without ports.
    std::uint16_t before_low = 0, before_high = 0, after_low = 0, after_high = 0;
    std::size_t before_count = 0, after_count = 0;
    std::optional<double> max_loss_percent;  // the limit a lossy port is judged by

    // Whether the two runs walked other port sets.
    bool ranges_differ() const;
};

// Compares `after` with `before` (each ascending by port). A port changed
// when its verdict changed, when a rejected port's ICMP kind changed, or when
// it came into or left the range; a lossy port whose loss lies within
// `max_loss_percent` (0 when not given) counts as open, so that loss within
// the limit, ICMP shares and round trips are no change.
VerdictComparison compare_verdicts(std::span<const PortState> before, std::span<const PortState> after,
                                   std::optional<double> max_loss_percent);

// The lines for a person, each ending in "\n": a heading that names
// `baseline`, one line per group of ports that changed alike
// ("  6020 rejected (port unreachable) -> dropped"), and when the ranges
// differ one line that says what was compared.
std::string format_comparison(const VerdictComparison& comparison, std::string_view baseline);

// The failure line of a run with changes against `baseline`, for the
// expectation lines; empty when nothing changed.
std::string comparison_failure(const VerdictComparison& comparison, std::string_view baseline);

}  // namespace brindel
