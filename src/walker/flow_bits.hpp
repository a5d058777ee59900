#pragma once
// What the sessions of a run remember of each of their flows (one session
// socket with one port): whether its first tracer went unanswered, and if so
// whether a later one was answered. Two bits a flow, laid out session by
// session in memory that the system backs only where written, so that a run
// in which every flow answers its first tracer pays for none of it, and
// 15,000 sessions against 15,000 ports at most 56 MB. Reading the bits is the
// session's business (walker_session.hpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "stats/zero_pages.hpp"

namespace brindel {

// One session's bits: two rows of one bit a port.
struct FlowSlice {
    std::uint64_t* failed_first = nullptr;
    std::uint64_t* answered_later = nullptr;
};

class FlowBits {
public:
    // Room for `sessions` sessions of `ports` ports each.
    FlowBits(std::size_t sessions, std::size_t ports);

    // The slice of the next session; an empty one once `sessions` have taken theirs. Any thread.
    FlowSlice take();

    // The 64-bit words of one row.
    std::size_t words() const { return words_; }

private:
    std::size_t sessions_;
    std::size_t words_;
    ZeroPages memory_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace brindel
