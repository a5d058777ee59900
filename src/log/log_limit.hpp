#pragma once
// Rate limiting for log statements that can fire once per datagram: the first
// few events of a statement in each one-second window pass, the rest are
// counted and one of them is kept as an example, so that the next event that
// passes can first say how many were suppressed. All state is a handful of
// atomics per statement; no thread ever waits for another. Formatting the
// lines is left to log.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brindel::log {

// Events of one statement that pass in each window before the rest are suppressed.
inline constexpr std::uint32_t limited_burst = 5;
// The length of a window, in milliseconds.
inline constexpr std::int64_t limited_window_ms = 1000;
// The longest example message kept, in bytes; longer ones are cut.
inline constexpr std::size_t example_capacity = 240;

// What a limited statement does with one event.
struct Admission {
    enum class Kind : std::uint8_t {
        Pass,  // write the line (after a report of `suppressed` lines, if any)
        Keep,  // suppressed; format the message and keep it as the example
        Skip,  // suppressed; nothing more to do
    };
    Kind kind = Kind::Skip;
    std::uint64_t suppressed = 0;  // Pass: lines suppressed since the last report
    std::int64_t span_ms = 0;      // Pass: from the start of their window to now
};

// The limiting state of one log statement.
class Limiter {
public:
    constexpr Limiter() = default;

    // Decides about an event at `now_ms` (milliseconds of a clock that does not go back, at least 0).
    // At most one suppressed event per millisecond is told to keep its message.
    Admission admit(std::int64_t now_ms);

    // Keeps `message` as the example of what was suppressed, cut to
    // example_capacity bytes; skipped while another thread is reading or keeping one.
    void keep(std::string_view message);

    // Copies the kept example into `out` and returns its text; empty if there
    // is none or another thread is keeping one right now.
    std::string_view example(std::array<char, example_capacity>& out);

    // Takes the suppressed count that no report has taken yet, with the time
    // from the start of the current window to `now_ms`.
    std::uint64_t take_suppressed(std::int64_t now_ms, std::int64_t& span_ms);

private:
    // The window's start in the upper bits and the events passed in it below.
    static constexpr unsigned count_bits = 16;
    static constexpr std::uint64_t count_mask = (std::uint64_t{1} << count_bits) - 1;

    // Read by every event of a flood, written a few times a second.
    std::atomic<std::uint64_t> window_{0};
    std::atomic<std::int64_t> kept_at_ms_{-1};
    // Written by every suppressed event: a line of its own, so that the reads above stay cached.
    alignas(64) std::atomic<std::uint64_t> suppressed_{0};
    std::atomic<bool> example_busy_{false};
    std::atomic<std::uint32_t> example_size_{0};
    std::array<char, example_capacity> example_{};
};

}  // namespace brindel::log
