#pragma once
// Log line formats: the RFC 3339 timestamp, text lines (optionally coloured)
// and JSON lines, each built whole in a caller's buffer. Which events to
// format is log_filter's decision; where lines go is log_sink's.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "log/log_filter.hpp"

namespace brindel::log {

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

// Appends `text` with its control characters written out, so that text
// from the command line cannot break a line or steer a terminal: "\n", "\r",
// "\t", "\xHH" for the other C0 controls and DEL, "\u{HH}" for the C1
// controls in UTF-8 and "\u{HHHH}" for the bidirectional-text controls
// (see bidi_control), which would reorder what a terminal shows. Everything
// else, backslashes included, goes as it is.
void append_escaped(fmt::memory_buffer& out, std::string_view text);

// A bidirectional-text control in UTF-8: its code point and its length in bytes.
struct BidiControl {
    char32_t code = 0;
    std::size_t length = 0;
};

// The bidirectional-text control that starts at text[i] (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069), or length 0 when there is
// none: these turn the order in which a terminal or viewer shows text.
BidiControl bidi_control(std::string_view text, std::size_t i);

namespace detail {

// The level's name as JSON lines show it: "TRACE", "DEBUG", "INFO", "WARN", "ERROR" ("OFF" for Off).
std::string_view level_name(Level level);

// Whether text lines are coloured: only on a terminal, with NO_COLOR unset or
// empty and TERM other than "dumb" (null pointers stand for unset variables).
bool colour_wanted(bool terminal, const char* no_color, const char* term);

// The length of a timestamp such as 2025-01-31T09:15:02.123456Z.
inline constexpr std::size_t timestamp_size = 27;

// Writes `time` in UTC as RFC 3339 with six fraction digits and "Z" (years 0 to 9999).
void format_timestamp(std::chrono::system_clock::time_point time, std::array<char, timestamp_size>& out);

// A timestamp that is rewritten whole only when the second changes; within a
// second only the six fraction digits are. One per thread.
class TimestampCache {
public:
    // The timestamp of `time`, valid until the next call.
    std::string_view at(std::chrono::system_clock::time_point time);

private:
    std::int64_t second_ = INT64_MIN;
    std::array<char, timestamp_size> text_{};
};

// Replaces the contents of `out` with one text line, newline included:
// timestamp, level in five columns, target, ": ", message, " name=value" per field.
void format_text_line(fmt::memory_buffer& out, std::string_view timestamp, Level level, std::string_view target,
                      std::string_view message, std::span<const Field> fields, bool colour);

// Replaces the contents of `out` with one JSON line, newline included: timestamp,
// level, message, the fields in order, then the target.
void format_json_line(fmt::memory_buffer& out, std::string_view timestamp, Level level, std::string_view target,
                      std::string_view message, std::span<const Field> fields);

}  // namespace detail
}  // namespace brindel::log
