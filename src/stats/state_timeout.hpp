#pragma once
// What the walker's state-timeout measurement knows of how long the firewall
// keeps the state of an idle flow, for each kind of flow: the idle times
// after which a delayed reply still came in (state kept) or did not (gone),
// the bracket they give, the idle times the next round tries inside it, and
// the text of the verdict block. Plain records and arithmetic; the flows
// themselves are walker/state_timeout_check's.
//
// A reply that came in is proof that the state was there: nothing else lets
// it in. A reply that did not come may have been lost, so the bracket is
// [the longest idle time that kept state, the shortest one above it after
// which it was gone], and shorter idle times after which a reply did not come
// are counted as contradicted. The measurement stops once the bracket is
// within its resolution: 1 % of its upper bound, and never finer than 0.1 s.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindel {

// The two kinds of idle flow measured.
enum class FlowKind {
    Unreplied,    // a new flow whose first reply is held
    Established,  // a flow that has exchanged three tracers, a second apart, before its reply is held
};
inline constexpr std::array flow_kinds{FlowKind::Unreplied, FlowKind::Established};

// "unreplied" or "established".
std::string_view to_string(FlowKind kind);

// The finest bracket the measurement narrows to: 1 % of its upper bound, at least 0.1 s.
std::chrono::milliseconds resolution_at(std::chrono::milliseconds bound);

// The idle times of one kind of flow after which a reply came in or not.
class StateBracket {
public:
    // A flow that idled for `idle` before its reply was due: `kept` when the reply came in.
    void add(std::chrono::milliseconds idle, bool kept);

    // The longest idle time after which a reply came in; 0 when none did.
    std::chrono::milliseconds kept() const;
    // The shortest idle time above kept() after which none came; none when every one did.
    std::optional<std::chrono::milliseconds> gone() const;
    // Flows after an idle time shorter than kept() whose reply did not come: lost replies.
    std::uint64_t contradicted() const;
    // Flows measured.
    std::uint64_t flows() const { return flows_.size(); }

    // Whether nothing more is to be learned below `longest`: the bracket is
    // within its resolution, or state was kept for `longest` itself.
    bool settled(std::chrono::milliseconds longest) const;

    // The `count` idle times of the next round, ascending: spread evenly
    // over the bracket up to its upper end, which is tried again, or up to
    // `longest` itself while no flow was seen to lose its state; none once settled.
    std::vector<std::chrono::milliseconds> next_idle_times(std::chrono::milliseconds longest, std::size_t count) const;

private:
    std::vector<std::pair<std::chrono::milliseconds, bool>> flows_;
};

// What the measurement found.
struct StateTimeout {
    std::chrono::milliseconds longest{0};  // --state-timeout
    std::array<StateBracket, 2> kinds;     // by FlowKind
    // Established flows left out because their first tracers were not all answered.
    std::uint64_t void_flows = 0;
    std::uint32_t rounds = 0;
    // The longest round trip the measurement's own tracers took: a reply due
    // after an idle time t passed the firewall between t and t plus this.
    std::chrono::microseconds round_trip{0};
    bool cut_short = false;  // the run ended before the measurement did

    const StateBracket& of(FlowKind kind) const { return kinds[static_cast<std::size_t>(kind)]; }
    StateBracket& of(FlowKind kind) { return kinds[static_cast<std::size_t>(kind)]; }
};

// The upper end of the bracket as reported: the shortest idle time after
// which state was gone plus the longest round trip, rounded up to a millisecond.
std::optional<std::chrono::milliseconds> gone_by(const StateTimeout& measured, FlowKind kind);

// `kept` and `gone`, in seconds, with as many digits as keep them apart:
// two, or three (whole milliseconds) where two would show a bracket
// narrower than a tenth of a second as one figure or nearly so.
std::pair<std::string, std::string> bracket_figures(std::chrono::milliseconds kept, std::chrono::milliseconds gone);

// The verdict block's two lines, for instance
// "State timeout, unreplied: state kept for >= 4.98 s, gone by 5.02 s (0.04 s apart, within the 0.10 s resolution)\n",
// or, when every idle time up to the longest kept its state,
// "State timeout, unreplied: replies came in after every idle time up to 20 s: no state expiry seen (a stateless
// filter, or a timeout above 20 s)\n".
std::string format_state_timeout_lines(const StateTimeout& measured);

}  // namespace brindel
