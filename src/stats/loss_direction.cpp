#include "stats/loss_direction.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace brindel {

bool lost_tracers(const PortOutcome& port) {
    const Verdict verdict = classify_port(port);
    return verdict == Verdict::Dropped || verdict == Verdict::Rejected || verdict == Verdict::Lossy;
}

// The bouncer counts what it took from its socket since the walker's probe
// began its counts, and the drops of its socket since the first of them. Of
// the tracers the walker sent (failed sends never left), those it did not
// take were lost on the way in, or, as far as its socket dropped datagrams,
// on its host; of those it took, the ones whose replies did not come back in
// time were lost on the way back. A count above what this walker sent means
// that someone else's tracers were counted with them (another walker behind
// the same address), and then nothing can be told.
std::string judge_direction(const PortOutcome& port, const std::optional<TallyCounts>& counts) {
    if (!counts || !counts->counted) return direction_unknown;
    const std::uint64_t left = port.sent - std::min(port.sent, port.send_error);
    const std::uint64_t received = counts->received;
    if (left > std::numeric_limits<std::uint32_t>::max() || received > left || port.rcvd > received) {
        return direction_unknown;
    }
    const std::uint64_t missing = left - received;
    const std::uint64_t host = std::min<std::uint64_t>(missing, counts->local_drops);
    std::vector<std::pair<std::uint64_t, const char*>> places = {
        {missing - host, "request path"}, {received - port.rcvd, "reply path"}, {host, "bouncer host"}};
    std::stable_sort(places.begin(), places.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string where;
    for (const auto& [lost, place] : places) {
        if (lost == 0) continue;
        if (!where.empty()) where += " and ";
        where += place;
    }
    return where.empty() ? direction_unknown : where;
}

std::string format_direction_block(const DirectionReport& report) {
    if (report.ports.empty()) return "Loss direction: no port lost tracers\n";
    std::string out =
        report.through ? fmt::format("Loss direction (the bouncer's counts, asked through port {}):\n", *report.through)
                       : std::string("Loss direction (no port is open to ask the bouncer through):\n");
    // One line per place, in the order of their lowest port.
    std::vector<std::pair<std::string, std::vector<std::uint16_t>>> groups;
    std::map<std::string, std::size_t> index;
    for (const PortDirection& p : report.ports) {
        const auto [it, added] = index.try_emplace(p.where, groups.size());
        if (added) groups.push_back({p.where, {}});
        groups[it->second].second.push_back(p.port);
    }
    for (const auto& [where, ports] : groups) {
        fmt::format_to(std::back_inserter(out), "  {} {}\n", fold_for_line(ports), where);
    }
    // Counts that cannot be trusted leave a port unknown; the block says why.
    std::vector<std::uint16_t> gone;
    for (const PortDirection& p : report.ports) {
        if (p.counts && !p.counts->counted) gone.push_back(p.port);
    }
    if (!gone.empty()) {
        fmt::format_to(std::back_inserter(out),
                       "  the bouncer kept no counts of this run for {} (another walker's begin, or a forged one, "
                       "took their place, or the bouncer restarted): their direction cannot be trusted\n",
                       fold_for_line(gone));
    }
    if (report.by_address) {
        out += "  the bouncer counts by this walker's address only (an earlier version): other walkers on this host "
               "may have disturbed these counts\n";
    }
    return out;
}

}  // namespace brindel
