#include "stats/verdicts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "stats/port_table.hpp"

namespace brindel {

namespace {

// A line that lists ports stops after this many ranges; a person cannot read
// more, and a range of 65535 alternating verdicts would otherwise give a line
// of hundreds of kilobytes. The summary file keeps every port.
constexpr std::size_t max_ranges_per_line = 32;

// Calls `range(low, high)` for each run of consecutive ports, repeats skipped.
template <class F>
void for_each_range(std::span<const std::uint16_t> ports, F&& range) {
    std::size_t i = 0;
    while (i < ports.size()) {
        const std::uint16_t low = ports[i];
        std::uint16_t high = low;
        ++i;
        while (i < ports.size() && (ports[i] == high || ports[i] == high + 1)) high = ports[i++];
        range(low, high);
    }
}

void append_range(std::string& out, std::uint16_t low, std::uint16_t high) {
    if (!out.empty()) out.push_back(',');
    if (low == high)
        fmt::format_to(std::back_inserter(out), "{}", low);
    else
        fmt::format_to(std::back_inserter(out), "{}-{}", low, high);
}

std::size_t distinct_count(std::span<const std::uint16_t> ports) {
    std::size_t n = 0;
    for_each_range(ports, [&](std::uint16_t low, std::uint16_t high) { n += static_cast<std::size_t>(high - low) + 1; });
    return n;
}

// A lossy port's share with one decimal; the ends are written so that a
// lossy port never reads as 0.0% or 100.0% when it is neither.
std::string share_text(double share) {
    const double percent = share * 100.0;
    if (percent < 0.05) return "<0.1%";
    if (percent >= 99.95 && share < 1.0) return ">99.9%";
    return fmt::format("{:.1f}%", percent);
}

// The share of a blocked port's tracers that got an ICMP error, in whole
// percent, for the hint that the rest went unanswered.
std::string icmp_share_text(const JudgedTracers& judged) {
    const double percent = 100.0 * static_cast<double>(judged.unreachable) / static_cast<double>(judged.settled);
    if (percent < 1.0) return "<1 %";
    return fmt::format("{:.0f} %", std::min(percent, 99.0));
}

// Below this share of ICMP errors a rejecting port gets the hint that the
// others were most likely rate-limited.
constexpr double rate_limit_hint_below = 0.9;

// What sets a port apart from others with the same verdict: the ICMP report
// of a rejected port (and how many of its tracers got one, when not all
// did), the share of a lossy one; empty for the rest.
std::string verdict_detail(const PortOutcome& port, Verdict verdict) {
    if (verdict == Verdict::Rejected && port.icmp) {
        std::string detail = fmt::format("{} from {}", to_string(port.icmp->kind()), port.icmp->offender_text());
        const JudgedTracers judged = judged_tracers(port);
        if (judged.unreachable < judged.settled) {
            const double share = static_cast<double>(judged.unreachable) / static_cast<double>(judged.settled);
            detail += fmt::format(" (ICMP for {} of tracers{})", icmp_share_text(judged),
                                  share < rate_limit_hint_below
                                      ? "; the rest unanswered, as when ICMP is rate-limited"
                                      : "; the rest unanswered");
        }
        return detail;
    }
    if (verdict == Verdict::PartlyBlocked)
        return fmt::format("{} of {} flows never answered", port.flows_never_answered(), port.flows_attempted);
    if (verdict == Verdict::Lossy)
        return share_text(loss_share(port)) + (judged_tracers(port).unreachable > 0 ? " lost or rejected" : " lost");
    return {};
}

// Ports that share a verdict and its detail, in the order of their lowest port.
struct Group {
    Verdict verdict;
    std::string detail;
    std::vector<std::uint16_t> ports;
};

template <class Key>
std::vector<Group> group_ports(std::span<const PortOutcome> ports, Key&& key) {
    std::vector<Group> groups;
    std::map<std::pair<Verdict, std::string>, std::size_t> index;
    for (const PortOutcome& port : ports) {
        auto [verdict, detail] = key(port);
        auto [it, added] = index.try_emplace({verdict, detail}, groups.size());
        if (added) groups.push_back(Group{verdict, std::move(detail), {}});
        groups[it->second].ports.push_back(port.port);
    }
    return groups;
}

std::string duration_text(std::uint64_t ns) {
    if (ns < 1000) return fmt::format("{}ns", ns);
    const std::uint64_t us = (ns + 500) / 1000;
    if (us < 1000) return fmt::format("{}µs", us);
    const double ms = static_cast<double>(ns) / 1e6;
    if (ms < 999.995) return fmt::format("{:.2f}ms", ms);
    return fmt::format("{:.2f}s", static_cast<double>(ns) / 1e9);
}

const PortOutcome* find_port(std::span<const PortOutcome> ports, std::uint16_t port) {
    const auto it =
        std::lower_bound(ports.begin(), ports.end(), port, [](const PortOutcome& p, std::uint16_t n) { return p.port < n; });
    return it != ports.end() && it->port == port ? &*it : nullptr;
}

// The measured verdict as an expectation line names it: "lossy (12.5% lost)".
std::pair<Verdict, std::string> measured(const PortOutcome* port) {
    if (!port) return {Verdict::Unused, "unused"};
    const Verdict verdict = classify_port(*port);
    std::string text(to_string(verdict));
    const std::string detail = verdict_detail(*port, verdict);
    if (!detail.empty()) text += " (" + detail + ")";
    return {verdict, std::move(text)};
}

std::string ports_phrase(std::span<const std::uint16_t> ports) {
    return (distinct_count(ports) == 1 ? "port " : "ports ") + fold_for_line(ports);
}

// The failure line for ports of `list` outside low..high.
std::string outside_line(std::span<const std::uint16_t> outside, std::string_view expected, std::uint16_t low,
                         std::uint16_t high) {
    const std::string range = low == high ? fmt::format("{}", low) : fmt::format("{}-{}", low, high);
    return fmt::format("Expected {} {}, but {} outside the bouncer's range {}", ports_phrase(outside), expected,
                       distinct_count(outside) == 1 ? "it is" : "they are", range);
}

// The ports of `list` outside low..high, repeats skipped.
std::vector<std::uint16_t> outside_of(std::span<const std::uint16_t> list, std::uint16_t low, std::uint16_t high) {
    std::vector<std::uint16_t> outside;
    for (const std::uint16_t p : list) {
        if ((p < low || p > high) && (outside.empty() || outside.back() != p)) outside.push_back(p);
    }
    return outside;
}

// The failures for one list: ports whose verdict is not wanted, grouped by
// what was measured, then the ports outside the probed range.
template <class Wanted>
void check_list(std::span<const PortOutcome> ports, std::span<const std::uint16_t> list, std::string_view expected,
                Wanted&& wanted, std::vector<std::string>& failures) {
    if (list.empty()) return;
    std::vector<std::uint16_t> outside;
    std::vector<Group> groups;
    std::map<std::string, std::size_t> index;
    for (const std::uint16_t p : list) {
        if (ports.empty() || p < ports.front().port || p > ports.back().port) {
            if (outside.empty() || outside.back() != p) outside.push_back(p);
            continue;
        }
        const PortOutcome* port = find_port(ports, p);
        auto [verdict, text] = measured(port);
        if (wanted(verdict, port)) continue;
        auto [it, added] = index.try_emplace(text, groups.size());
        if (added) groups.push_back(Group{verdict, std::move(text), {}});
        if (groups[it->second].ports.empty() || groups[it->second].ports.back() != p) groups[it->second].ports.push_back(p);
    }
    for (const Group& g : groups)
        failures.push_back(fmt::format("Expected {} {}, measured {}", ports_phrase(g.ports), expected, g.detail));
    if (outside.empty()) return;
    if (ports.empty()) {
        failures.push_back(fmt::format("Expected {} {}, but no port was probed", ports_phrase(outside), expected));
        return;
    }
    failures.push_back(outside_line(outside, expected, ports.front().port, ports.back().port));
}

// A measured share over a limit, in percent with two decimals; never 0.00%.
std::string measured_percent(double percent) {
    return percent < 0.005 ? "<0.01%" : fmt::format("{:.2f}%", percent);
}

bool contains(std::span<const std::uint16_t> sorted, std::uint16_t port) {
    return std::binary_search(sorted.begin(), sorted.end(), port);
}

// Whether the user expects `port` to answer nothing: listed blocked, dropped or rejected.
bool expected_silent(const Expectations& expected, std::uint16_t port) {
    if (contains(expected.blocked, port)) return true;
    return std::any_of(expected.verdicts.begin(), expected.verdicts.end(), [&](const VerdictExpectation& e) {
        return (e.verdict == Verdict::Dropped || e.verdict == Verdict::Rejected) && contains(e.ports, port);
    });
}

// Whether `k` or more events are unlikely by chance (below one in a
// thousand) where `mean` are expected, events being rare and independent.
bool beyond_chance(std::uint64_t k, double mean) {
    if (k == 0) return false;
    const double n = static_cast<double>(k);
    // There e^-mean underflows; the normal approximation holds instead.
    if (mean > 500.0) return n > mean + 3.1 * std::sqrt(mean);
    if (n > mean + 10.0 * std::sqrt(mean) + 10.0) return true;
    double term = std::exp(-mean);
    double below = 0.0;
    for (std::uint64_t i = 0; i < k; ++i) {
        below += term;
        term *= mean / static_cast<double>(i + 1);
    }
    return 1.0 - below < 1e-3;
}

// Whether more flows stayed silent through repeated_flow_tries tracers than
// the port's loss explains. Were each tracer lost by chance with the port's
// loss share p, a flow would stay silent that long with a chance of at most p
// to the power repeated_flow_tries.
bool flows_partly_blocked(const PortOutcome& port) {
    if (port.flows_unanswered_repeatedly == 0 || port.flows_answered == 0) return false;
    const std::uint64_t settled = port.rcvd + port.lost + port.unreachable;
    if (settled == 0) return false;
    const double p = static_cast<double>(port.lost + port.unreachable) / static_cast<double>(settled);
    const double expected = static_cast<double>(port.flows_attempted) * std::pow(p, repeated_flow_tries);
    return beyond_chance(port.flows_unanswered_repeatedly, expected);
}

}  // namespace

std::string fold_for_line(std::span<const std::uint16_t> ports) {
    std::string out;
    std::size_t ranges = 0;
    std::size_t hidden = 0;
    for_each_range(ports, [&](std::uint16_t low, std::uint16_t high) {
        if (ranges++ < max_ranges_per_line)
            append_range(out, low, high);
        else
            hidden += static_cast<std::size_t>(high - low) + 1;
    });
    if (hidden == 1) out += " and 1 more port";
    if (hidden > 1) fmt::format_to(std::back_inserter(out), " and {} more ports", hidden);
    return out;
}

std::string_view to_string(Verdict verdict) {
    switch (verdict) {
        case Verdict::Open: return "open";
        case Verdict::Dropped: return "dropped";
        case Verdict::Rejected: return "rejected";
        case Verdict::Lossy: return "lossy";
        case Verdict::PartlyBlocked: return "partly blocked";
        case Verdict::Unused: break;
    }
    return "unused";
}

JudgedTracers judged_tracers(const PortOutcome& port) {
    if (port.settled_after_first > 0)
        return {port.settled_after_first, port.lost_after_first, port.unreachable_after_first};
    return {port.rcvd + port.lost + port.unreachable, port.lost, port.unreachable};
}

Verdict classify_port(const PortOutcome& port) {
    const JudgedTracers judged = judged_tracers(port);
    if (judged.settled == 0) return Verdict::Unused;
    // A port that answered none of them is blocked; an ICMP error for any of
    // them says it rejects, since the kernel and firewalls limit how many
    // they send and the rest go unanswered.
    if (judged.lost + judged.unreachable == judged.settled) {
        return judged.unreachable > 0 ? Verdict::Rejected : Verdict::Dropped;
    }
    if (flows_partly_blocked(port)) return Verdict::PartlyBlocked;
    if (judged.lost == 0 && judged.unreachable == 0) return Verdict::Open;
    return Verdict::Lossy;
}

double loss_share(const PortOutcome& port) {
    const JudgedTracers judged = judged_tracers(port);
    if (judged.settled == 0) return 0.0;
    return static_cast<double>(judged.lost + judged.unreachable) / static_cast<double>(judged.settled);
}

std::string format_round_trip(const RttSummary& rtt) {
    if (rtt.count == 0) return "Round trip: no replies\n";
    return fmt::format("Round trip: p50 {}, p90 {}, p99 {}, max {} ({} {})\n", duration_text(rtt.p50_ns),
                       duration_text(rtt.p90_ns), duration_text(rtt.p99_ns), duration_text(rtt.max_ns), rtt.count,
                       rtt.count == 1 ? "tracer" : "tracers");
}

std::string format_verdict_block(std::span<const PortOutcome> ports, const RttSummary& rtt) {
    std::string out;
    if (ports.empty()) {
        out = "Verdicts: no ports probed\n";
    } else {
        const std::uint16_t low = ports.front().port;
        const std::uint16_t high = ports.back().port;
        const auto range = [&](std::uint16_t first, std::uint16_t last) {
            return ports.size() == 1 ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
        };
        std::string walked = range(low, high);
        if (ports.front().bouncer_port && ports.back().bouncer_port) {
            walked += ", translated to the bouncer's " + range(*ports.front().bouncer_port, *ports.back().bouncer_port);
        }
        out = fmt::format("Verdicts for {} {} ({}):\n", ports.size(), ports.size() == 1 ? "port" : "ports", walked);
        std::vector<Group> groups = group_ports(ports, [](const PortOutcome& port) {
            const Verdict verdict = classify_port(port);
            return std::pair{verdict, verdict_detail(port, verdict)};
        });
        std::stable_sort(groups.begin(), groups.end(),
                         [](const Group& a, const Group& b) { return a.verdict < b.verdict; });
        for (const Group& g : groups) {
            fmt::format_to(std::back_inserter(out), "  {} {}", fold_for_line(g.ports), to_string(g.verdict));
            if (!g.detail.empty()) fmt::format_to(std::back_inserter(out), ": {}", g.detail);
            out.push_back('\n');
        }
    }
    out += format_round_trip(rtt);
    out += format_flows(ports);
    return out;
}

std::string format_flows(std::span<const PortOutcome> ports) {
    std::uint64_t attempted = 0;
    std::uint64_t answered = 0;
    for (const PortOutcome& p : ports) {
        attempted += p.flows_attempted;
        answered += p.flows_answered;
    }
    if (attempted == 0) return {};
    const std::uint64_t never = attempted > answered ? attempted - answered : 0;
    return fmt::format("Flows: {} attempted, {} answered, {} never answered\n", attempted, answered, never);
}

std::string expected_text(const VerdictExpectation& expected) {
    std::string text(to_string(expected.verdict));
    if (expected.icmp) text += fmt::format(" ({})", to_string(*expected.icmp));
    return text;
}

std::vector<std::string> check_expected_ports(const Expectations& expected, std::uint16_t low, std::uint16_t high) {
    std::vector<std::string> failures;
    const auto check = [&](std::span<const std::uint16_t> list, std::string_view text) {
        const std::vector<std::uint16_t> outside = outside_of(list, low, high);
        if (!outside.empty()) failures.push_back(outside_line(outside, text, low, high));
    };
    check(expected.blocked, "blocked");
    check(expected.open, "open");
    for (const VerdictExpectation& e : expected.verdicts) check(e.ports, expected_text(e));
    return failures;
}

std::vector<std::string> check_expectations(std::span<const PortOutcome> ports, const Expectations& expected) {
    std::vector<std::string> failures;
    check_list(
        ports, expected.blocked, "blocked",
        [](Verdict v, const PortOutcome*) { return v == Verdict::Dropped || v == Verdict::Rejected; }, failures);
    check_list(
        ports, expected.open, "open", [](Verdict v, const PortOutcome*) { return v == Verdict::Open; }, failures);
    for (const VerdictExpectation& e : expected.verdicts) {
        check_list(
            ports, e.ports, expected_text(e),
            [&](Verdict v, const PortOutcome* port) {
                if (v != e.verdict) return false;
                return !e.icmp || (port && port->icmp && port->icmp->kind() == *e.icmp);
            },
            failures);
    }
    if (expected.max_loss_percent) {
        // Ports expected blocked (dropped, rejected) lose every tracer by design; counting them
        // would make a loss limit and a blocked list impossible to combine.
        std::uint64_t settled = 0;
        std::uint64_t bad = 0;
        for (const PortOutcome& port : ports) {
            if (expected_silent(expected, port.port)) continue;
            settled += port.settled_after_first;
            bad += port.lost_after_first + port.unreachable_after_first;
        }
        const double limit = *expected.max_loss_percent;
        if (settled == 0) {
            failures.push_back(fmt::format(
                "Expected at most {}% loss, but no tracer settled after the sessions' first walks", limit));
        } else {
            const double percent = 100.0 * static_cast<double>(bad) / static_cast<double>(settled);
            if (percent > limit) {
                failures.push_back(fmt::format("Expected at most {}% loss, measured {} ({} of {} tracers)", limit,
                                               measured_percent(percent), bad, settled));
            }
        }
    }
    if (expected.max_flow_loss_percent) {
        std::uint64_t attempted = 0;
        std::uint64_t never = 0;
        for (const PortOutcome& port : ports) {
            if (expected_silent(expected, port.port)) continue;
            attempted += port.flows_attempted;
            never += port.flows_never_answered();
        }
        const double limit = *expected.max_flow_loss_percent;
        if (attempted == 0) {
            failures.push_back(
                fmt::format("Expected at most {}% of flows never answered, but no flow was attempted", limit));
        } else {
            const double percent = 100.0 * static_cast<double>(never) / static_cast<double>(attempted);
            if (percent > limit) {
                failures.push_back(fmt::format("Expected at most {}% of flows never answered, measured {} ({} of {} flows)",
                                               limit, measured_percent(percent), never, attempted));
            }
        }
    }
    return failures;
}

}  // namespace brindel
