#pragma once
// Structured logging: events with a level, a target, a message and named
// fields, filtered by BRINDEL_LOG and written to standard error as text or
// JSON lines. Report lines do not come through here; see output.hpp.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace brindel::log {

// Levels from least to most verbose; Off disables everything.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The targets the program logs under.
namespace target {
inline constexpr std::string_view main = "brindel";
inline constexpr std::string_view walker = "brindel::walker";
inline constexpr std::string_view bouncer = "brindel::bouncer";
inline constexpr std::string_view aggregator = "brindel::aggregator";
inline constexpr std::string_view output = "brindel::output";
}  // namespace target

// One named field of an event: a number, a text, or absent (an optional text
// that is not there), which leaves the field out of the line.
struct Field {
    using Value = std::variant<std::uint64_t, std::int64_t, std::string_view, std::monostate>;
    std::string_view name;
    Value value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
    Field(std::string_view n, const std::optional<std::string>& v)
        : name(n), value(v ? Value(std::string_view(*v)) : Value(std::monostate{})) {}
    template <class N>
        requires std::is_unsigned_v<N>
    Field(std::string_view n, N v) : name(n), value(static_cast<std::uint64_t>(v)) {}
    template <class N>
        requires(std::is_signed_v<N> && std::is_integral_v<N>)
    Field(std::string_view n, N v) : name(n), value(static_cast<std::int64_t>(v)) {}
};

// The output form of log lines.
enum class Format { Text, Json };

// Installs the process-wide sink: builds the filter from BRINDEL_LOG (writing
// "ignoring ..." lines for bad directives), picks text or JSON lines, and reads NO_COLOR.
// Throws std::runtime_error("failed to set global default subscriber") if a sink is already installed.
void install(Format format);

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

// Formats and writes one event; called only once the call site is enabled.
void write_event(const CallSite& site, std::string_view message, std::initializer_list<Field> fields);

namespace detail {
// A per-thread buffer for formatting messages, reused from line to line.
fmt::memory_buffer& message_buffer();

// The level's name as JSON lines show it: "TRACE", "DEBUG", "INFO", "WARN", "ERROR" ("OFF" for Off).
std::string_view level_name(Level level);

// Parses a level: "off", "error", "warn", "info", "debug", "trace" in any letter case, or 0 to 5.
bool parse_level(std::string_view text, Level& level);

// The parsed log filter: directives of a level, optionally for a target and
// optionally with span conditions, which can never match since no spans are opened.
class Filter {
public:
    struct Directive {
        std::string target;  // empty: every target
        Level level = Level::Off;
    };

    // Whether the most specific directive whose target covers `target` enables `level`.
    // A directive target covers a target equal to it or beginning with it and "::".
    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive enables.
    Level max_level() const { return max_; }
    // The directives that can match events, most specific first.
    const std::vector<Directive>& directives() const { return directives_; }

private:
    friend Filter parse_filter(std::string_view text, std::vector<std::string>* warnings);
    std::vector<Directive> directives_;
    Level max_ = Level::Off;
};

// Parses the comma-separated directives of `text`. Each directive that does not
// parse is skipped and, if `warnings` is given, described there as the line
// "ignoring `<directive>`: <reason>" (without newline). Without any valid
// directive the filter is INFO for every target.
Filter parse_filter(std::string_view text, std::vector<std::string>* warnings);

// The length of a timestamp such as 2025-01-31T09:15:02.123456Z.
inline constexpr std::size_t timestamp_size = 27;

// Writes `time` in UTC as RFC 3339 with six fraction digits and "Z" (years 0 to 9999).
void format_timestamp(std::chrono::system_clock::time_point time, std::array<char, timestamp_size>& out);

// Replaces the contents of `out` with one text line, newline included:
// timestamp, level in five columns, target, ": ", message, " name=value" per field.
void format_text_line(fmt::memory_buffer& out, std::string_view timestamp, Level level, std::string_view target,
                      std::string_view message, std::span<const Field> fields, bool colour);

// Replaces the contents of `out` with one JSON line, newline included: timestamp,
// level, message, the fields in order, then the target.
void format_json_line(fmt::memory_buffer& out, std::string_view timestamp, Level level, std::string_view target,
                      std::string_view message, std::span<const Field> fields);

// Writes a whole line to standard error with one write (repeated only after a
// partial write or an interruption), holding the standard-error lock.
void write_stderr(std::string_view line);

// Everything an installed sink needs; empty functions mean standard error and the system clock.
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
}  // namespace detail

template <class... A>
void emit(const CallSite& site, std::initializer_list<Field> fields, fmt::format_string<A...> fmt, A&&... args) {
    auto& buffer = detail::message_buffer();
    buffer.clear();
    fmt::format_to(std::back_inserter(buffer), fmt, std::forward<A>(args)...);
    write_event(site, std::string_view(buffer.data(), buffer.size()), fields);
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

#define BRINDEL_ERROR(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Error, TARGET, __VA_ARGS__)
#define BRINDEL_WARN(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Warn, TARGET, __VA_ARGS__)
#define BRINDEL_INFO(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Info, TARGET, __VA_ARGS__)
#define BRINDEL_DEBUG(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Debug, TARGET, __VA_ARGS__)
#define BRINDEL_TRACE(TARGET, ...) BRINDEL_LOG(::brindel::log::Level::Trace, TARGET, __VA_ARGS__)
