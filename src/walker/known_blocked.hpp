#pragma once
// What the walker controller learns, in client mode Safe, from the walks its
// sessions report: which ports of the range are known to be blocked, and so
// which losses of a later session's walk hold back the next session's start.
// The sessions find out what their own walks showed (walker_session.hpp);
// this keeps what earlier sessions found, once for the run. It does not wait
// for reports or start sessions: that is the controller's.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "walker/walk_plan.hpp"

namespace brindel {

// How one reported walk reads against what earlier walks showed.
struct WalkJudgement {
    // The walk's losses that hold back the next session.
    std::uint64_t drops = 0;
    // Ports whose losses in this walk were forgiven because they were known blocked before it.
    std::vector<std::uint16_t> forgiven;
    // Ports that this walk made known blocked.
    std::vector<std::uint16_t> now_blocked;
    // Ports known blocked before this walk that answered in it, and are so no longer.
    std::vector<std::uint16_t> answering;
};

// The ports of a range that the reported walks have shown to be blocked. A
// port becomes known blocked when a session reports that it answered none
// of its tracers in two walks in a row, lost or refused, and the port has
// answered in no reported walk of any session; one answer in any reported
// walk, before or after, makes it a port that can answer, lossy at worst,
// for the rest of the run. A session's losses on a known-blocked port are
// no drops, so that a later session whose first walk loses tracers only
// there does not hold back the next one.
class KnownBlocked {
public:
    // Nothing known yet about the ports low to high (none when low > high).
    KnownBlocked(std::uint16_t low, std::uint16_t high);

    // Judges `walk` against what the walks before it showed, then learns from it.
    WalkJudgement judge(const Walk& walk);

    // Whether `port` is known blocked now.
    bool known(std::uint16_t port) const;
    // The ports known blocked now, ascending.
    std::vector<std::uint16_t> ports() const;

private:
    bool in_range(std::uint16_t port) const { return port >= low_ && static_cast<std::size_t>(port - low_) < size_; }
    std::size_t index(std::uint16_t port) const { return static_cast<std::size_t>(port - low_); }

    std::uint16_t low_;
    std::size_t size_;
    std::vector<bool> found_blocked_;  // by some session, in two walks in a row
    std::vector<bool> answered_;       // in some reported walk
};

}  // namespace brindel
