#pragma once
// The form in which report lines are written, chosen on the command line, its
// text form, and the reporting interval's default. Kept apart from the command
// line so that modules that only print a mode need not know how it is parsed.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace brindel {

// The reporting interval in milliseconds unless told (-i): its one default.
inline constexpr std::uint64_t default_interval_ms = 1000;

// Compact text line, full text line, or one JSON object per line.
enum class OutputMode { Standard, Verbose, JSON };

// The lower-case text form of an output mode, as written on the command line.
std::string_view to_string(OutputMode mode);

}  // namespace brindel

// Formats an output mode as its text form ("standard", "verbose", "json").
template <>
struct fmt::formatter<brindel::OutputMode> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(brindel::OutputMode mode, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(brindel::to_string(mode), ctx);
    }
};
