#include "stats/state_timeout.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace brindel {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds finest{100};

std::string seconds(milliseconds ms, int digits = 2) {
    return fmt::format("{:.{}f}", static_cast<double>(ms.count()) / 1000.0, digits);
}

// A time the user gave, as short as it reads exactly: "20", "2.5".
std::string given_seconds(milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{}", ms.count() / 1000);
    return fmt::format("{:g}", static_cast<double>(ms.count()) / 1000.0);
}

// Digits that keep a bracket `width` wide from reading as one figure.
int digits_for(milliseconds width) { return width < finest ? 3 : 2; }

}  // namespace

std::string_view to_string(FlowKind kind) {
    switch (kind) {
    case FlowKind::Unreplied: return "unreplied";
    case FlowKind::Established: return "established";
    }
    return "unreplied";
}

// The division drops the fraction: a bound of 25550 ms gives 255 ms, while 5000 ms gives 50 and is
// raised to 100.
milliseconds resolution_at(milliseconds bound) { return std::max(finest, milliseconds(bound.count() / 100)); }

void StateBracket::add(milliseconds idle, bool kept) { flows_.emplace_back(idle, kept); }

milliseconds StateBracket::kept() const {
    milliseconds longest{0};
    for (const auto& [idle, kept] : flows_) {
        if (kept) longest = std::max(longest, idle);
    }
    return longest;
}

// Losses at or below kept() are passed over, since a longer idle time has kept its state. With
// 5000 ms kept and losses at 3000 and 6000, this gives 6000; a reply after 7000 then leaves no
// upper end at all.
std::optional<milliseconds> StateBracket::gone() const {
    const milliseconds floor = kept();
    std::optional<milliseconds> shortest;
    for (const auto& [idle, kept] : flows_) {
        if (!kept && idle > floor && (!shortest || idle < *shortest)) shortest = idle;
    }
    return shortest;
}

std::uint64_t StateBracket::contradicted() const {
    const milliseconds floor = kept();
    // Takes equality where gone() excludes it, so each loss counts in exactly one of the two.
    return static_cast<std::uint64_t>(
        std::count_if(flows_.begin(), flows_.end(), [&](const auto& f) { return !f.second && f.first <= floor; }));
}

bool StateBracket::settled(milliseconds longest) const {
    const auto upper = gone();
    if (!upper) return kept() >= longest;
    return *upper - kept() <= resolution_at(*upper);
}

// Idle times are whole milliseconds on the wire, so a bracket narrower than
// a few of them yields fewer distinct times than asked. The upper end is
// tried again as the last time: it may stand on a lost reply, and a round
// whose times inside the bracket all keep their state then shows whether it
// does (a round stops before it when two inside have lost their state).
std::vector<milliseconds> StateBracket::next_idle_times(milliseconds longest, std::size_t count) const {
    std::vector<milliseconds> times;
    if (settled(longest) || count == 0) return times;
    const auto upper = gone();
    const milliseconds low = kept();
    const milliseconds high = upper.value_or(longest);
    const auto parts = static_cast<std::int64_t>(count);
    for (std::int64_t i = 1; i <= parts; ++i) {
        // Multiplying before dividing makes the last time exactly `high`. From 15000 to 30000 in
        // four parts this gives 18750, 22500, 26250 and 30000.
        const milliseconds t = low + (high - low) * i / parts;
        // With more parts than milliseconds in the bracket, the first steps round down to `low`,
        // which is already known to keep state.
        if (t <= low || t > longest) continue;
        if (times.empty() || times.back() != t) times.push_back(t);
    }
    return times;
}

std::optional<milliseconds> gone_by(const StateTimeout& measured, FlowKind kind) {
    const auto upper = measured.of(kind).gone();
    if (!upper) return std::nullopt;
    // Rounded up so that the bound still holds: 1200 µs adds 2 ms. The lower end needs no
    // addition, as the state lasted at least the idle time.
    const auto rtt_ms = std::chrono::ceil<milliseconds>(measured.round_trip);
    return *upper + rtt_ms;
}

std::pair<std::string, std::string> bracket_figures(milliseconds kept, milliseconds gone) {
    const int digits = digits_for(gone - kept);
    return {seconds(kept, digits), seconds(gone, digits)};
}

// A bracket narrower than its resolution is said to be so, with its own
// width: a resolution alone beside two figures a hundredth apart reads as
// though they could not be told apart.
std::string format_state_timeout_lines(const StateTimeout& m) {
    std::string out;
    for (const FlowKind kind : flow_kinds) {
        const StateBracket& b = m.of(kind);
        fmt::format_to(std::back_inserter(out), "State timeout, {}: ", to_string(kind));
        if (b.flows() == 0) {
            const char* why = m.cut_short                                            ? "the run ended first"
                              : kind == FlowKind::Established && m.void_flows > 0 ? "no flow got its first tracers answered"
                                                                                   : "no flow was measured";
            fmt::format_to(std::back_inserter(out), "not measured ({})\n", why);
            continue;
        }
        std::vector<std::string> notes;
        if (const auto upper = gone_by(m, kind)) {
            const auto [kept, gone] = bracket_figures(b.kept(), *upper);
            const milliseconds width = *upper - b.kept();
            const milliseconds resolution = resolution_at(*upper);
            fmt::format_to(std::back_inserter(out), "state kept for >= {} s, gone by {} s", kept, gone);
            notes.push_back(fmt::format("{} s apart, {} the {} s resolution", seconds(width, digits_for(width)),
                                        width <= resolution ? "within" : "not yet within", seconds(resolution)));
        } else if (b.kept() >= m.longest) {
            const std::string longest = given_seconds(m.longest);
            fmt::format_to(std::back_inserter(out),
                           "replies came in after every idle time up to {} s: no state expiry seen", longest);
            notes.push_back(fmt::format("a stateless filter, or a timeout above {} s", longest));
        } else {
            fmt::format_to(std::back_inserter(out), "state kept for >= {} s, not gone by then", seconds(b.kept()));
            notes.push_back("no flow lost its state");
        }
        if (b.contradicted() == 1) notes.push_back("1 reply after a shorter idle time did not come");
        if (b.contradicted() > 1) {
            notes.push_back(fmt::format("{} replies after shorter idle times did not come", b.contradicted()));
        }
        if (m.cut_short) notes.push_back("cut short: the run ended first");
        fmt::format_to(std::back_inserter(out), " ({})\n", fmt::join(notes, "; "));
    }
    return out;
}

}  // namespace brindel
