/*
 * Turns the outcome of a capacity search into text. A step's line is built as a list of named
 * members whose text or JSON form is left to format_member_line, while the closing line of the
 * result is worded here directly. Both functions depend on their arguments alone and keep no state
 * between calls. The kind of search decides which members and which wording appear.
 */
#include "walker/capacity_lines.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "report/output.hpp"

namespace brindel {

namespace {

// A rate to a tenth of a flow a second, as the text form shows it too.
double tenths(double rate) { return std::round(rate * 10.0) / 10.0; }

}  // namespace

Result<std::string> format_capacity_step(const CapacityStep& s, const std::optional<ReportTime>& timestamp,
                                         const std::optional<std::string>& tag, OutputMode mode) {
    // A flows search fills 3 + 8 + 3 = 14 members, and the two rates bring a setup-rate search to
    // 16, exactly the room reserved. A member added below needs the reserve raised with it.
    std::vector<LineMember> members;
    // Room for every member at once: GCC 12 sees a copy past the end in the growth that inserts would otherwise take.
    members.reserve(16);
    members.insert(members.end(), {
                                      {"step", s.number},
                                      {"search", to_string(s.kind)},
                                      {"sessions", s.sessions},
                                  });
    // A flows step leaves this member out altogether instead of carrying a zero, so readers of the
    // JSON cannot count on it being in every line. The same holds for achieved_rate.
    if (s.kind == CapacityKind::SetupRate) members.push_back({"offered_rate", tenths(s.offered_rate)});
    members.insert(members.end(), {
                                      {"duration_ms", s.duration_ms},
                                      {"flows_attempted", s.at_end.flows.attempted},
                                      {"flows_answered", s.at_end.flows.answered},
                                      {"new_attempted", s.new_attempted},
                                      {"new_answered", s.new_answered},
                                      {"new_never_answered", s.new_never_answered()},
                                      {"established_settled", s.established_settled},
                                      {"established_lost", s.established_lost},
                                  });
    if (s.kind == CapacityKind::SetupRate) members.push_back({"achieved_rate", tenths(s.achieved_rate)});
    members.insert(members.end(), {
                                      {"rtt_p50_us", s.rtt_p50_us},
                                      {"rtt_p99_us", s.rtt_p99_us},
                                      {"failure", to_string(s.failure)},
                                  });
    return format_member_line(timestamp, tag, members, mode);
}

// The test for zero steps comes first, because without a step there is no figure or range to show.
// Every form ends in a line feed, so the caller can append the text as it is.
std::string format_capacity_result(const CapacityResult& r, const std::string& walker_bound) {
    if (r.steps == 0) {
        return r.kind == CapacityKind::Flows ? "Flows held: not measured (no step ran)\n"
                                             : "New flows per second held: not measured (no step ran)\n";
    }
    std::string out;
    if (r.kind == CapacityKind::Flows) {
        if (r.knee) {
            out = fmt::format("Flows held: {} (between {} and {}), steps of {} flows; first to fail: {}\n",
                              r.flows_held, r.flows_low, r.flows_high, r.step_flows, to_string(r.first_failure));
        } else {
            // Without a knee there is no range and no first failure to name, so the text gives the
            // figure held and puts `walker_bound` in the brackets word for word.
            out = fmt::format("Flows held: {}, steps of {} flows; no step failed: the walker, not the firewall, was "
                              "the limit ({})\n",
                              r.flows_held, r.step_flows, walker_bound);
        }
        return out;
    }
    // Rates are shown with one decimal: 412.5 held between 400 and 425 reads "412.5 (between 400.0
    // and 425.0 offered)".
    if (r.knee) {
        return fmt::format("New flows per second held: {:.1f} (between {:.1f} and {:.1f} offered); first to fail: {}\n",
                           r.rate_held, r.rate_low, r.rate_high, to_string(r.first_failure));
    }
    return fmt::format("New flows per second held: {:.1f}, up to {:.1f} offered; no step failed: the walker, not the "
                       "firewall, was the limit ({})\n",
                       r.rate_held, r.rate_high, walker_bound);
}

}  // namespace brindel
