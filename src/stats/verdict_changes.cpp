#include "stats/verdict_changes.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

namespace brindel {

namespace {

// The verdict a comparison judges by: a lossy port within the loss limit
// counts as open, since loss the user allows is no change of the firewall.
Verdict compared_verdict(const PortState& s, double limit_percent) {
    if (s.verdict == Verdict::Lossy && s.loss * 100.0 <= limit_percent) return Verdict::Open;
    return s.verdict;
}

std::optional<ChangeKind> change_of(const PortState& before, const PortState& after, double limit_percent) {
    if (compared_verdict(before, limit_percent) != compared_verdict(after, limit_percent)) return ChangeKind::Verdict;
    if (before.verdict == Verdict::Rejected && after.verdict == Verdict::Rejected && before.icmp != after.icmp)
        return ChangeKind::IcmpKind;
    return std::nullopt;
}

std::string range_text(std::uint16_t low, std::uint16_t high, std::size_t count) {
    if (count == 0) return "no ports";
    if (low == high) return fmt::format("{}", low);
    return fmt::format("{}-{}", low, high);
}

std::string line_of(const PortChange& c) {
    switch (c.kind) {
        case ChangeKind::Added: return "added: " + state_text(*c.after);
        case ChangeKind::Removed: return "removed: was " + state_text(*c.before);
        case ChangeKind::Verdict:
        case ChangeKind::IcmpKind: break;
    }
    return state_text(*c.before) + " -> " + state_text(*c.after);
}

}  // namespace

PortState state_of(const PortOutcome& port) {
    PortState s;
    s.port = port.port;
    s.verdict = classify_port(port);
    if (s.verdict == Verdict::Rejected && port.icmp) s.icmp = port.icmp->kind();
    s.loss = loss_share(port);
    return s;
}

std::string state_text(const PortState& state) {
    std::string text(to_string(state.verdict));
    if (state.verdict == Verdict::Rejected && state.icmp) text += fmt::format(" ({})", to_string(*state.icmp));
    if (state.verdict == Verdict::Lossy) text += fmt::format(" ({:.1f}% lost)", state.loss * 100.0);
    return text;
}

std::string_view to_string(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Verdict: return "verdict";
        case ChangeKind::IcmpKind: return "icmp kind";
        case ChangeKind::Added: return "added";
        case ChangeKind::Removed: break;
    }
    return "removed";
}

bool VerdictComparison::ranges_differ() const {
    return before_count != after_count || before_low != after_low || before_high != after_high ||
           shared != before_count;
}

VerdictComparison compare_verdicts(std::span<const PortState> before, std::span<const PortState> after,
                                   std::optional<double> max_loss_percent) {
    VerdictComparison out;
    out.max_loss_percent = max_loss_percent;
    const double limit = max_loss_percent.value_or(0.0);
    out.before_count = before.size();
    out.after_count = after.size();
    if (!before.empty()) {
        out.before_low = before.front().port;
        out.before_high = before.back().port;
    }
    if (!after.empty()) {
        out.after_low = after.front().port;
        out.after_high = after.back().port;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < before.size() || j < after.size()) {
        if (j == after.size() || (i < before.size() && before[i].port < after[j].port)) {
            out.changes.push_back({before[i].port, ChangeKind::Removed, before[i], std::nullopt});
            ++i;
        } else if (i == before.size() || after[j].port < before[i].port) {
            out.changes.push_back({after[j].port, ChangeKind::Added, std::nullopt, after[j]});
            ++j;
        } else {
            ++out.shared;
            if (const auto kind = change_of(before[i], after[j], limit))
                out.changes.push_back({after[j].port, *kind, before[i], after[j]});
            ++i;
            ++j;
        }
    }
    return out;
}

std::string format_comparison(const VerdictComparison& c, std::string_view baseline) {
    std::string out;
    if (c.changes.empty()) {
        out = fmt::format("Against the baseline {}: no port changed ({} {} compared)\n", baseline, c.shared,
                          c.shared == 1 ? "port" : "ports");
    } else {
        out = fmt::format("Against the baseline {}: {} {} changed\n", baseline, c.changes.size(),
                          c.changes.size() == 1 ? "port" : "ports");
        // Ports that changed alike share a line, in the order of their lowest port.
        std::vector<std::pair<std::string, std::vector<std::uint16_t>>> groups;
        std::map<std::string, std::size_t> index;
        for (const PortChange& change : c.changes) {
            auto [it, added] = index.try_emplace(line_of(change), groups.size());
            if (added) groups.push_back({it->first, {}});
            groups[it->second].second.push_back(change.port);
        }
        for (const auto& [line, ports] : groups) out += fmt::format("  {} {}\n", fold_for_line(ports), line);
    }
    if (c.ranges_differ()) {
        out += fmt::format(
            "The baseline walked {} and this run {}: {} shared {} compared; ports in only one run are listed as added "
            "or removed and count as changes\n",
            range_text(c.before_low, c.before_high, c.before_count), range_text(c.after_low, c.after_high, c.after_count),
            c.shared, c.shared == 1 ? "port" : "ports");
    }
    return out;
}

std::string comparison_failure(const VerdictComparison& c, std::string_view baseline) {
    if (c.changes.empty()) return {};
    return fmt::format("Expected no change against the baseline {}, measured {} changed {}", baseline,
                       c.changes.size(), c.changes.size() == 1 ? "port" : "ports");
}

}  // namespace brindel
