#pragma once
// Structured logging: events with a level, a target, a message and named
// fields, filtered by BRINDEL_LOG (log_filter), formatted as text or JSON lines
// (log_format) and handed to a queue that a thread of its own writes to
// standard error (log_sink), so that logging never waits for standard error.
// Statements on the datagram path use the _LIMITED forms (log_limit). Report
// lines do not come through here; see output.hpp.
//
// The message texts are written where they are logged. A few keep forms that
// are foreign to C++: "u16::MAX" in the bouncer's port-range message, and
// "Some(...)" and "None" for optional values in the debug forms of a socket's
// address and of the argument record. Stored output and scripts read these
// lines, so the forms stay as they are on purpose.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log/log_filter.hpp"
#include "log/log_format.hpp"
#include "log/log_limit.hpp"

namespace brindel::log {

// The targets the program logs under.
namespace target {
inline constexpr std::string_view main = "brindel";
inline constexpr std::string_view walker = "brindel::walker";
inline constexpr std::string_view bouncer = "brindel::bouncer";
inline constexpr std::string_view aggregator = "brindel::aggregator";
inline constexpr std::string_view output = "brindel::output";
}  // namespace target

// How long the process waits at its end for queued lines to reach standard error.
inline constexpr std::chrono::milliseconds exit_flush_timeout{1000};

// Installs the process-wide sink: builds the filter from BRINDEL_LOG (writing
// "ignoring ..." lines for bad directives, and a warning when none is valid),
// picks text or JSON lines, colours text lines only on a terminal (NO_COLOR,
// TERM=dumb), and starts the standard-error queue, flushed again at exit().
// Throws std::runtime_error("failed to set global default subscriber") if a sink is already installed.
void install(Format format);

// Writes the counts of suppressed lines not reported yet, then waits at most
// `timeout` until the queued lines have reached standard error; true if they
// have (or nothing is queued). Whoever ends the process calls it first.
bool flush(std::chrono::milliseconds timeout);

// Writes text that is not a log event, such as a block of lines for a person
// at the end of a run, to where the log lines go and in order with them.
void write_text(std::string_view text);

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// A log statement's own record: whether the filter can ever pass it is worked
// out once, so that a disabled statement costs one load and one compare.
class CallSite {
public:
    constexpr CallSite(Level level, std::string_view target) : level_(level), target_(target) {}

    bool enabled() const {
        const auto state = state_.load(std::memory_order_relaxed);
        if (state == never) return false;
        if (state == always) return true;
        return resolve();
    }
    Level level() const { return level_; }
    std::string_view target() const { return target_; }

private:
    static constexpr std::uint8_t unknown = 0, never = 1, always = 2;
    bool resolve() const;

    Level level_;
    std::string_view target_;
    mutable std::atomic<std::uint8_t> state_{unknown};
};

// The record of a rate-limited statement: a call site with its limiter. What
// it suppresses is reported by its next line that passes, or else by flush():
// it joins a process-wide list the first time it suppresses an event, so it
// must live as long as the process (the _LIMITED macros make it a static).
class LimitedSite : public CallSite {
public:
    constexpr LimitedSite(Level level, std::string_view target) : CallSite(level, target) {}

    // Decides about one event by the installed sink's clock; called only once enabled() said yes.
    Admission admit();
    // The statement's counts and kept example.
    Limiter& limiter() { return limiter_; }

private:
    friend void report_suppressed();
    Limiter limiter_;
    std::atomic<bool> listed_{false};
    LimitedSite* next_ = nullptr;
};

// Formats and writes one event; called only once the call site is enabled.
void write_event(const CallSite& site, std::string_view message, std::initializer_list<Field> fields);

// Carries out an admission of a limited statement for its formatted message:
// keeps it as the example, or writes it, after the report of what was suppressed before it.
void write_limited(LimitedSite& site, const Admission& admission, std::string_view message,
                   std::initializer_list<Field> fields);

// Writes, for every limited statement, the count of suppressed lines that no line has reported yet.
void report_suppressed();

namespace detail {
// A per-thread buffer for formatting messages, reused from line to line.
fmt::memory_buffer& message_buffer();

// Writes a whole line to standard error with one write (repeated only after a
// partial write or an interruption), holding the standard-error lock; blocks
// while standard error does. Used only where no queue is installed.
void write_stderr(std::string_view line);

// Everything an installed sink needs; empty functions mean standard error
// (written directly, by the logging thread) and the system clock.
struct Sink {
    Filter filter;
    Format format = Format::Text;
    bool colour = true;
    std::function<void(std::string_view line)> write;
    std::function<std::chrono::system_clock::time_point()> now;
};

// Replaces the installed sink. For tests and benchmarks: not safe while other
// threads log, and call sites that have already decided keep their decision.
void install_sink(Sink sink);

// Removes the installed sink, so that nothing is enabled (or cached) until the next installation.
void uninstall();

// The most verbose level the installed filter enables; Off before installation.
Level max_level();

// Milliseconds of the limiters' clock: the installed sink's clock if it has
// one, otherwise the coarse monotonic clock.
std::int64_t limit_clock_ms();
}  // namespace detail

template <class... A>
void emit(const CallSite& site, std::initializer_list<Field> fields, fmt::format_string<A...> fmt, A&&... args) {
    auto& buffer = detail::message_buffer();
    buffer.clear();
    fmt::format_to(std::back_inserter(buffer), fmt, std::forward<A>(args)...);
    write_event(site, std::string_view(buffer.data(), buffer.size()), fields);
}

template <class... A>
void emit_limited(LimitedSite& site, const Admission& admission, std::initializer_list<Field> fields,
                  fmt::format_string<A...> fmt, A&&... args) {
    auto& buffer = detail::message_buffer();
    buffer.clear();
    fmt::format_to(std::back_inserter(buffer), fmt, std::forward<A>(args)...);
    write_limited(site, admission, std::string_view(buffer.data(), buffer.size()), fields);
}

}  // namespace brindel::log

#define BRINDEL_UNPAREN(...) __VA_ARGS__

// BRINDEL_LOG(Level::Info, target::bouncer, "Bouncer id {} ...", id);
#define BRINDEL_LOG(LEVEL, TARGET, ...)                                                  \
    do {                                                                                 \
        static ::brindel::log::CallSite brindel_site_{(LEVEL), (TARGET)};                \
        if (brindel_site_.enabled()) ::brindel::log::emit(brindel_site_, {}, __VA_ARGS__); \
    } while (0)

// BRINDEL_LOG_FIELDS(Level::Info, target::bouncer, ({"port", port}, {"tag", tag}), "Starting server");
#define BRINDEL_LOG_FIELDS(LEVEL, TARGET, FIELDS, ...)                                   \
    do {                                                                                 \
        static ::brindel::log::CallSite brindel_site_{(LEVEL), (TARGET)};                \
        if (brindel_site_.enabled())                                                     \
            ::brindel::log::emit(brindel_site_, {BRINDEL_UNPAREN FIELDS}, __VA_ARGS__);  \
    } while (0)

// The rate-limited forms, for statements that a datagram can trigger: at most
// limited_burst lines a second pass; the arguments of a suppressed event are
// evaluated only when its message is kept as the example.
#define BRINDEL_LOG_FIELDS_LIMITED(LEVEL, TARGET, FIELDS, ...)                                         \
    do {                                                                                               \
        static ::brindel::log::LimitedSite brindel_site_{(LEVEL), (TARGET)};                           \
        if (brindel_site_.enabled()) {                                                                 \
            const ::brindel::log::Admission brindel_admission_ = brindel_site_.admit();                \
            if (brindel_admission_.kind != ::brindel::log::Admission::Kind::Skip)                      \
                ::brindel::log::emit_limited(brindel_site_, brindel_admission_, {BRINDEL_UNPAREN FIELDS}, \
                                             __VA_ARGS__);                                             \
        }                                                                                              \
    } while (0)
#define BRINDEL_LOG_LIMITED(LEVEL, TARGET, ...) BRINDEL_LOG_FIELDS_LIMITED(LEVEL, TARGET, (), __VA_ARGS__)

#define BRINDEL_ERROR(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Error, TARGET, __VA_ARGS__)
#define BRINDEL_WARN(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Warn, TARGET, __VA_ARGS__)
#define BRINDEL_INFO(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Info, TARGET, __VA_ARGS__)
#define BRINDEL_DEBUG(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Debug, TARGET, __VA_ARGS__)
#define BRINDEL_TRACE(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Trace, TARGET, __VA_ARGS__)

#define BRINDEL_ERROR_LIMITED(TARGET, ...) BRINDEL_LOG_LIMITED(::brindel::log::Level::Error, TARGET, __VA_ARGS__)
#define BRINDEL_WARN_LIMITED(TARGET, ...) BRINDEL_LOG_LIMITED(::brindel::log::Level::Warn, TARGET, __VA_ARGS__)
#define BRINDEL_INFO_LIMITED(TARGET, ...) BRINDEL_LOG_LIMITED(::brindel::log::Level::Info, TARGET, __VA_ARGS__)
#define BRINDEL_DEBUG_LIMITED(TARGET, ...) BRINDEL_LOG_LIMITED(::brindel::log::Level::Debug, TARGET, __VA_ARGS__)
#define BRINDEL_TRACE_LIMITED(TARGET, ...) BRINDEL_LOG_LIMITED(::brindel::log::Level::Trace, TARGET, __VA_ARGS__)
