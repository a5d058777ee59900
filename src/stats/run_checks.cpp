#include "stats/run_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brindel {

RunJudgement judge_run(std::span<const PortOutcome> ports, std::uint64_t sent, std::uint64_t received,
                       const RunChecks& checks, const std::optional<CapacityResult>& capacity) {
    RunJudgement out;
    const Expectations& expected = checks.expected;
    const bool any = expected.max_loss_percent || expected.max_flow_loss_percent || !expected.blocked.empty() ||
                     !expected.open.empty() || !expected.verdicts.empty();
    if (any) out.failures = check_expectations(ports, expected);
    // A run that got nothing through has measured nothing but the firewall's
    // silence, which is a failure unless silence was what was asked for.
    std::vector<std::uint16_t> blocked = expected.blocked;
    for (const VerdictExpectation& e : expected.verdicts) {
        if (e.verdict == Verdict::Dropped || e.verdict == Verdict::Rejected)
            blocked.insert(blocked.end(), e.ports.begin(), e.ports.end());
    }
    std::sort(blocked.begin(), blocked.end());
    const bool all_expected_blocked =
        !ports.empty() && std::all_of(ports.begin(), ports.end(), [&](const PortOutcome& p) {
            return std::binary_search(blocked.begin(), blocked.end(), p.port);
        });
    const bool nothing_through = sent > 0 && received == 0 && !all_expected_blocked;
    if (nothing_through) {
        out.failures.push_back(fmt::format("No tracer was answered: {} sent, none received", sent));
    }
    const bool searched = capacity && capacity->steps > 0;
    if (checks.expect_flows) {
        if (!searched) {
            out.failures.push_back(
                fmt::format("Expected the firewall to hold {} flows, but no search step ended", *checks.expect_flows));
        } else if (capacity->flows_held < *checks.expect_flows) {
            out.failures.push_back(fmt::format("Expected the firewall to hold {} flows, measured {}",
                                               *checks.expect_flows, capacity->flows_held));
        }
    }
    if (checks.expect_setup_rate) {
        if (!searched) {
            out.failures.push_back(fmt::format("Expected {} new flows per second, but no search step ended",
                                               *checks.expect_setup_rate));
        } else if (capacity->rate_held < static_cast<double>(*checks.expect_setup_rate)) {
            out.failures.push_back(fmt::format("Expected {} new flows per second, measured {:.1f}",
                                               *checks.expect_setup_rate, capacity->rate_held));
        }
    }
    out.judged = any || nothing_through || checks.expect_flows || checks.expect_setup_rate;
    return out;
}

}  // namespace brindel
