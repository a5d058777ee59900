#pragma once
// What the sessions of a run remember of each of their flows (one session
// socket with one port): whether its first tracer went unanswered, and if so
// whether a later one was answered. Two bits a flow, laid out port by port in
// memory that the system backs only where written: a run in which every flow
// answers its first tracer pays for none of it, losses that fall on a few
// ports (a blocked port, a burst at the start) touch only those ports' rows,
// and 15,000 sessions against 15,000 ports take at most 56 MB. Reading the
// bits is the session's business (walker_session.hpp).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "stats/zero_pages.hpp"

namespace brindel {

class FlowBits {
public:
    // Room for `sessions` sessions of `ports` ports each.
    FlowBits(std::size_t sessions, std::size_t ports);

    // A place for the next session, from 0; `sessions` or more once they have all taken theirs. Any thread.
    std::size_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }
    std::size_t sessions() const { return sessions_; }

    // The two bits of session `slot` with port `index`. Sessions of several
    // loops share words, so the bits are set by atomic or.
    bool failed_first(std::size_t slot, std::size_t index) const { return test(failed_, slot, index); }
    bool answered_later(std::size_t slot, std::size_t index) const { return test(later_, slot, index); }
    void set_failed_first(std::size_t slot, std::size_t index) { set(failed_, slot, index); }
    void set_answered_later(std::size_t slot, std::size_t index) { set(later_, slot, index); }

private:
    std::atomic_ref<std::uint64_t> word(std::uint64_t* row, std::size_t slot, std::size_t index) const {
        return std::atomic_ref<std::uint64_t>(row[index * words_ + slot / 64]);
    }
    bool test(std::uint64_t* row, std::size_t slot, std::size_t index) const {
        return (word(row, slot, index).load(std::memory_order_relaxed) >> (slot % 64) & 1) != 0;
    }
    void set(std::uint64_t* row, std::size_t slot, std::size_t index) {
        word(row, slot, index).fetch_or(std::uint64_t{1} << (slot % 64), std::memory_order_relaxed);
    }

    std::size_t sessions_;
    std::size_t words_;  // a port's row of one bit a session
    ZeroPages memory_;
    std::uint64_t* failed_;
    std::uint64_t* later_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace brindel
