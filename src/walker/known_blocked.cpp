#include "walker/known_blocked.hpp"

#include <algorithm>

namespace brindel {

KnownBlocked::KnownBlocked(std::uint16_t low, std::uint16_t high)
    : low_(low),
      size_(low <= high ? static_cast<std::size_t>(high - low) + 1 : 0),
      found_blocked_(size_, false),
      answered_(size_, false) {}

bool KnownBlocked::known(std::uint16_t port) const {
    return in_range(port) && found_blocked_[index(port)] && !answered_[index(port)];
}

std::vector<std::uint16_t> KnownBlocked::ports() const {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < size_; ++i) {
        if (found_blocked_[i] && !answered_[i]) out.push_back(static_cast<std::uint16_t>(low_ + i));
    }
    return out;
}

// A loss counts when the session itself counted it (the port answered in its
// walk before) and no earlier walk showed the port blocked. The session's
// own drops are the count of the first kind, but the controller needs to
// know which ports they fell on, hence the recount over its lists. Every
// list is ascending, so the walk's answers are read off by one merge.
WalkJudgement KnownBlocked::judge(const Walk& walk) {
    WalkJudgement j;
    for (const std::uint16_t port : walk.lost_ports) {
        if (std::binary_search(walk.blocked_ports.begin(), walk.blocked_ports.end(), port)) continue;
        if (known(port)) {
            j.forgiven.push_back(port);
        } else {
            ++j.drops;
        }
    }
    // Every port of the range that is not among the unanswered ones answered.
    auto unanswered = walk.unanswered_ports.begin();
    for (std::size_t i = 0; i < size_; ++i) {
        const auto port = static_cast<std::uint16_t>(low_ + i);
        while (unanswered != walk.unanswered_ports.end() && *unanswered < port) ++unanswered;
        if (unanswered != walk.unanswered_ports.end() && *unanswered == port) continue;
        if (known(port)) j.answering.push_back(port);
        answered_[i] = true;
    }
    for (const std::uint16_t port : walk.blocked_ports) {
        if (!in_range(port) || known(port)) continue;
        found_blocked_[index(port)] = true;
        if (known(port)) j.now_blocked.push_back(port);
    }
    return j;
}

}  // namespace brindel
