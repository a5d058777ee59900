// Per-statement rate limiting of log events.
#include "log/log_limit.hpp"

#include <algorithm>
#include <cstring>

namespace brindel::log {

// The window and the count of passed events share one word, so that a new
// window and its first event are one compare-and-swap. Once a window's burst
// has passed, a suppressed event only reads that word and adds to the
// suppressed count, which the first event of the next window takes.
Admission Limiter::admit(std::int64_t now_ms) {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
    std::uint64_t window = window_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t passed = window & count_mask;
        const auto start = static_cast<std::int64_t>(window >> count_bits);
        if (passed == 0 || static_cast<std::int64_t>(now) - start >= limited_window_ms) {
            if (window_.compare_exchange_weak(window, now << count_bits | 1, std::memory_order_relaxed)) {
                Admission pass{Admission::Kind::Pass, suppressed_.exchange(0, std::memory_order_acq_rel), 0};
                if (pass.suppressed != 0) pass.span_ms = static_cast<std::int64_t>(now) - start;
                return pass;
            }
            continue;
        }
        if (passed < limited_burst) {
            if (window_.compare_exchange_weak(window, window + 1, std::memory_order_relaxed))
                return {Admission::Kind::Pass};
            continue;
        }
        break;
    }
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    const auto at = static_cast<std::int64_t>(now);
    if (kept_at_ms_.load(std::memory_order_relaxed) != at &&
        kept_at_ms_.exchange(at, std::memory_order_relaxed) != at)
        return {Admission::Kind::Keep};
    return {Admission::Kind::Skip};
}

void Limiter::keep(std::string_view message) {
    if (example_busy_.exchange(true, std::memory_order_acquire)) return;
    std::size_t size = std::min(message.size(), example_capacity);
    // Cut before a UTF-8 continuation byte, not through a character.
    if (size < message.size()) {
        while (size > 0 && (static_cast<unsigned char>(message[size]) & 0xC0) == 0x80) --size;
    }
    std::memcpy(example_.data(), message.data(), size);
    example_size_.store(static_cast<std::uint32_t>(size), std::memory_order_relaxed);
    example_busy_.store(false, std::memory_order_release);
}

std::string_view Limiter::example(std::array<char, example_capacity>& out) {
    if (example_busy_.exchange(true, std::memory_order_acquire)) return {};
    const std::size_t size = example_size_.load(std::memory_order_relaxed);
    std::memcpy(out.data(), example_.data(), size);
    example_busy_.store(false, std::memory_order_release);
    return {out.data(), size};
}

std::uint64_t Limiter::take_suppressed(std::int64_t now_ms, std::int64_t& span_ms) {
    const std::uint64_t count = suppressed_.exchange(0, std::memory_order_acq_rel);
    const auto start = static_cast<std::int64_t>(window_.load(std::memory_order_relaxed) >> count_bits);
    span_ms = std::max<std::int64_t>(now_ms - start, 0);
    return count;
}

}  // namespace brindel::log
