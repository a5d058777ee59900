#pragma once
// The log filter: levels and the BRINDEL_LOG directives that enable them per
// target. It decides which events pass; formatting and writing lines are
// log_format's and log_sink's business.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::log {

// Levels from least to most verbose; Off disables everything.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {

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
    // Whether no directive of the text was valid, so that the default INFO applies.
    bool defaulted() const { return defaulted_; }
    // Whether some directive decides about at least one of `targets` (one without a target decides about all).
    bool covers_any(std::span<const std::string_view> targets) const;

private:
    friend Filter parse_filter(std::string_view text, std::vector<std::string>* warnings);
    std::vector<Directive> directives_;
    Level max_ = Level::Off;
    bool defaulted_ = false;
};

// Parses the comma-separated directives of `text`. Each directive that does not
// parse is skipped and, if `warnings` is given, described there as the line
// "ignoring `<directive>`: <reason>" (without newline). Without any valid
// directive the filter is INFO for every target.
Filter parse_filter(std::string_view text, std::vector<std::string>* warnings);

}  // namespace detail
}  // namespace brindel::log
