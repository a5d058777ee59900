#include "walker/capacity_lines.hpp"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "report/output.hpp"

namespace brindel {

namespace {

// A rate to a tenth of a flow a second, as the text form shows it too.
double tenths(double rate) { return std::round(rate * 10.0) / 10.0; }

}  // namespace

// The members go in one at a time into room made for them all: GCC 12 takes
// the growth of a vector by a braced list for a copy past its end
// (-Warray-bounds).
Result<std::string> format_capacity_step(const CapacityStep& s, const std::optional<ReportTime>& timestamp,
                                         const std::optional<std::string>& tag, OutputMode mode) {
    constexpr std::size_t most_members = 16;
    std::vector<LineMember> members;
    members.reserve(most_members);
    const auto add = [&members](std::string_view name, LineMember::Value value) {
        members.push_back(LineMember{name, value});
    };
    add("step", s.number);
    add("search", to_string(s.kind));
    add("sessions", s.sessions);
    if (s.kind == CapacityKind::SetupRate) add("offered_rate", tenths(s.offered_rate));
    add("duration_ms", s.duration_ms);
    add("flows_attempted", s.at_end.flows.attempted);
    add("flows_answered", s.at_end.flows.answered);
    add("new_attempted", s.new_attempted);
    add("new_answered", s.new_answered);
    add("new_never_answered", s.new_never_answered());
    add("established_settled", s.established_settled);
    add("established_lost", s.established_lost);
    if (s.kind == CapacityKind::SetupRate) add("achieved_rate", tenths(s.achieved_rate));
    add("rtt_p50_us", s.rtt_p50_us);
    add("rtt_p99_us", s.rtt_p99_us);
    add("failure", to_string(s.failure));
    return format_member_line(timestamp, tag, members, mode);
}

namespace {

// "; the Flows line counts 40000, with 2000 answered after the search ended",
// or nothing when the two agree.
std::string at_end_note(std::uint64_t held, std::optional<std::uint64_t> at_end) {
    if (!at_end || *at_end == held) return {};
    if (*at_end > held) {
        return fmt::format("; the Flows line counts {}, with {} answered after the search ended", *at_end,
                           *at_end - held);
    }
    return fmt::format("; the Flows line counts {}, the flows answered by the run's end", *at_end);
}

std::string outage_text(const CapacityResult& r) {
    return fmt::format("{} steps in a row lost tracers of flows answered before about as much as new flows went "
                       "unanswered: an outage, not a knee",
                       r.outage_steps);
}

}  // namespace

std::string format_capacity_result(const CapacityResult& r, const std::string& walker_bound,
                                   std::optional<std::uint64_t> answered_at_end) {
    if (r.steps == 0) {
        return r.kind == CapacityKind::Flows ? "Flows held: not measured (no step ran)\n"
                                             : "New flows per second held: not measured (no step ran)\n";
    }
    if (r.kind == CapacityKind::Flows) {
        const std::string note = at_end_note(r.flows_held, answered_at_end);
        if (r.outage) {
            return fmt::format("Flows held: {} by the last step that held, steps of {} flows; the search ended on "
                               "{}{}\n",
                               r.flows_held, r.step_flows, outage_text(r), note);
        }
        if (r.knee) {
            return fmt::format("Flows held: {} (between {} and {}), steps of {} flows; first to fail: {}{}\n",
                               r.flows_held, r.flows_low, r.flows_high, r.step_flows, to_string(r.first_failure),
                               note);
        }
        return fmt::format("Flows held: {}, steps of {} flows; no step failed: the walker, not the firewall, was "
                           "the limit ({}){}\n",
                           r.flows_held, r.step_flows, walker_bound, note);
    }
    if (r.outage) {
        return fmt::format("New flows per second held: {:.1f} by the last step that held, at {:.1f} offered; the "
                           "search ended on {}\n",
                           r.rate_held, r.rate_low, outage_text(r));
    }
    if (r.knee) {
        const std::string failed =
            r.rate_failed < r.rate_low ? fmt::format("; at {:.1f} offered only {:.1f} got through", r.rate_high,
                                                     r.rate_failed)
                                       : std::string();
        return fmt::format(
            "New flows per second held: {:.1f} (between {:.1f} and {:.1f} offered{}); first to fail: {}\n",
            r.rate_held, r.rate_low, r.rate_high, failed, to_string(r.first_failure));
    }
    return fmt::format("New flows per second held: {:.1f}, up to {:.1f} offered; no step failed: the walker, not the "
                       "firewall, was the limit ({})\n",
                       r.rate_held, r.rate_high, walker_bound);
}

}  // namespace brindel
