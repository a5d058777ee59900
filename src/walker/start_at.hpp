#pragma once
// The synchronised start of many walkers: reading a --start-at time (RFC 3339
// or Unix seconds), how long a walker still waits for it once its probe is
// done, and the instants at which the steps of a capacity search begin so
// that every walker given the same time steps together. Waiting is the
// controller's; this module only reckons.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace brindel {

// A wall-clock instant, as --start-at names it.
using WallTime = std::chrono::system_clock::time_point;

// Reads "2027-01-03T10:05:00Z", "2027-01-03T10:05:00.250+01:00" (a 't', 'z'
// or space is read as well) or Unix seconds "1798970700" and "1798970700.25".
// Fails with the reason, for the command line to put after the value:
// "not an RFC 3339 time such as 2027-01-03T10:05:00Z nor Unix seconds".
Result<WallTime> parse_start_at(std::string_view text);

// The instant in RFC 3339, UTC with milliseconds: "2027-01-03T10:05:00.250Z".
std::string format_start_at(WallTime t);

// How the sessions start, seen from `now`: after `wait` (zero when the time
// has come), or `late` after the time, which is then passed.
struct StartWait {
    std::chrono::nanoseconds wait{0};
    std::chrono::nanoseconds late{0};
};

// The wait for `start` at `now`.
StartWait start_wait(WallTime start, WallTime now);

// The warning of a start time already passed, with two decimals:
// "The --start-at time passed 3.20 s ago: the sessions start at once, out of
// step with walkers that started on time".
std::string late_start_warning(std::chrono::nanoseconds late);

// Where the steps of a capacity search begin: step k at origin + k × length
// when the search had a start time, so that walkers that were given the same
// time begin each step at the same instant whatever the time their own steps
// took; without one, each step when the last one ended.
template <class TimePoint>
class StepStarts {
public:
    using Duration = typename TimePoint::duration;

    StepStarts() = default;
    StepStarts(TimePoint origin, Duration length) : aligned_(true), origin_(origin), length_(length) {}

    // When step `k` (from 0) begins, the previous one having ended at `previous_end`.
    TimePoint start_of(std::size_t k, TimePoint previous_end) const {
        if (!aligned_) return previous_end;
        return origin_ + static_cast<typename Duration::rep>(k) * length_;
    }
    bool aligned() const { return aligned_; }

private:
    bool aligned_ = false;
    TimePoint origin_{};
    Duration length_{};
};

}  // namespace brindel
