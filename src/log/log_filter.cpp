// The log filter: parsing BRINDEL_LOG into directives and matching events against them.
#include "log/log_filter.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <variant>

#include <fmt/format.h>

namespace brindel::log {
namespace {

using detail::Filter;
using detail::parse_level;

// The reasons view string literals, so parse_directive can hand them back without owning them.
// parse_filter puts the one it gets behind the quoted directive in the warning.
constexpr std::string_view level_reason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";
constexpr std::string_view directive_reason = "invalid filter directive";
constexpr std::string_view span_reason = "invalid span filter";

// The colon counts as a name character, so "net::tcp" is read as one name. Brackets, braces,
// commas and "=" do not count, which is what makes take_name stop at the syntax around a name.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Reads a run of name characters from the front of `s`.
std::string_view take_name(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_name_char(s[n])) ++n;
    const auto name = s.substr(0, n);
    s.remove_prefix(n);
    return name;
}

// Checks the inside of "[...]": an optional span name, then optionally
// "{field, field=value, ...}". Nothing of it is kept, since no span is ever open.
bool valid_span_condition(std::string_view s) {
    // Only the side effect matters here: `s` moves past the optional span name.
    take_name(s);
    if (s.empty()) return true;
    // From here on both braces are present, so `s.size() - 2` cannot wrap around.
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, s.size() - 2);
    while (true) {
        const auto comma = s.find(',');
        // Without a comma `find` gives npos and `substr` takes the whole rest, so the last item
        // needs no special case. The same holds for a missing "=" below.
        const std::string_view item = trim(s.substr(0, comma));
        const auto eq = item.find('=');
        std::string_view field = trim(item.substr(0, eq));
        // An empty name fails the whole condition, so "{}", "{a,}" and "{a,,b}" are all rejected.
        if (field.empty()) return false;
        take_name(field);
        // Whatever take_name leaves over is not part of a name, as with the space in "a b".
        if (!field.empty()) return false;
        if (eq != std::string_view::npos) {
            const auto value = trim(item.substr(eq + 1));
            if (value.empty() || value.find_first_of("{}[]") != std::string_view::npos) return false;
        }
        if (comma == std::string_view::npos) return true;
        s.remove_prefix(comma + 1);
    }
}

struct Parsed {
    std::optional<Filter::Directive> directive;  // empty: a valid directive that matches no event
};

// Parses one directive; returns the reason on failure.
std::variant<Parsed, std::string_view> parse_directive(std::string_view text) {
    Level level{};
    // Levels are tried before targets, so "info" or "3" sets the level for every target instead of
    // naming one.
    if (parse_level(text, level)) return Parsed{Filter::Directive{{}, level}};

    std::string_view rest = text;
    const std::string_view target = take_name(rest);
    bool spans = false;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        // `close` counts from the "[" at index 0. For "[ab]" it is 3, and `substr(1, 2)` yields
        // "ab".
        if (close == std::string_view::npos || !valid_span_condition(rest.substr(1, close - 1))) return span_reason;
        spans = true;
        rest.remove_prefix(close + 1);
    }
    // Text that starts with neither a name nor a bracket ends here, for example "=info".
    if (target.empty() && !spans) return directive_reason;
    if (rest.empty()) {
        // A bare number is meant as a level, not as a target named "7".
        if (!spans && target.find_first_not_of("0123456789") == std::string_view::npos) return level_reason;
        // A target or span without "=level" enables everything: "net" means the same as
        // "net=trace".
        level = Level::Trace;
    } else if (rest.front() != '=') {
        return directive_reason;
    } else if (!parse_level(rest.substr(1), level)) {
        // The text after "=" must be a level exactly. Both "net=" and "net= info" end here, since
        // only the ends of the whole directive were trimmed.
        return level_reason;
    }
    // A span directive is dropped only after its level has been checked, so "[conn]=loud" still
    // yields a warning while "[conn]=debug" is accepted without one.
    if (spans) return Parsed{};
    return Parsed{Filter::Directive{std::string(target), level}};
}

// Splits at commas outside brackets and braces, so that "[{a=1,b=2}]" stays whole.
std::vector<std::string_view> split_directives(std::string_view text) {
    std::vector<std::string_view> parts;
    // An unclosed bracket keeps the depth above zero to the end, so "a[b,info" stays one part and
    // fails as a whole.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last part has no comma after it. Empty text gives one empty part, which parse_filter
    // skips.
    parts.push_back(text.substr(start));
    return parts;
}

// A prefix counts only if it ends at a "::" boundary: "net" covers "net" and "net::tcp" but not
// "network", whose tail is "work".
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    const auto tail = target.substr(directive_target.size());
    return tail.empty() || tail.starts_with("::");
}

}  // namespace

// `level` is written only on success. The position in `names` is cast to Level, so the array must
// keep the order of the enum, from "off" at 0 to "trace" at 5.
bool detail::parse_level(std::string_view text, Level& level) {
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        level = static_cast<Level>(text[0] - '0');
        return true;
    }
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto name = names[i];
        if (name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            char c = text[k];
            // Only ASCII letters are folded, so the result does not depend on the locale.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[k];
        }
        if (same) {
            level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

bool detail::Filter::enabled(Level level, std::string_view target) const {
    // Off needs its own test because 0 is less than or equal to every directive's level. Comparing
    // with `max_` rejects events too verbose for all directives without scanning them.
    if (level == Level::Off || level > max_) return false;
    for (const Directive& d : directives_) {
        // The first covering directive decides even when it refuses. With
        // "net=info,net::tcp=error" an INFO event of net::tcp is dropped, although "net" alone
        // would let it through. This relies on the sorting in parse_filter.
        if (covers(d.target, target)) return level <= d.level;
    }
    // An uncovered target is disabled, so "net=debug" alone silences all other targets.
    return false;
}

// Only targets are compared, so a directive with level "off" counts too. An empty list of targets
// gives false.
bool detail::Filter::covers_any(std::span<const std::string_view> targets) const {
    return std::any_of(directives_.begin(), directives_.end(), [&](const Directive& d) {
        return std::any_of(targets.begin(), targets.end(), [&](std::string_view t) { return covers(d.target, t); });
    });
}

detail::Filter detail::parse_filter(std::string_view text, std::vector<std::string>* warnings) {
    Filter filter;
    // This is tracked apart from `directives_` being empty: "[conn]=debug" alone is valid but adds
    // no directive, so the INFO default stays away and no event passes.
    bool any_valid = false;
    for (std::string_view part : split_directives(text)) {
        part = trim(part);
        if (part.empty()) continue;
        const auto parsed = parse_directive(part);
        if (const auto* reason = std::get_if<std::string_view>(&parsed)) {
            if (warnings) warnings->push_back(fmt::format("ignoring `{}`: {}", part, *reason));
            continue;
        }
        any_valid = true;
        const auto& directive = std::get<Parsed>(parsed).directive;
        if (!directive) continue;
        // A later directive for the same target replaces an earlier one.
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Filter::Directive& d) { return d.target == directive->target; });
        if (same != filter.directives_.end()) {
            // For "net=info,net=debug" the single entry for "net" ends at Debug.
            same->level = directive->level;
        } else {
            filter.directives_.push_back(*directive);
        }
    }
    if (!any_valid) {
        filter.directives_.push_back(Filter::Directive{{}, Level::Info});
        filter.defaulted_ = true;
    }
    // Longest target first: the first directive that covers a target is the most specific one.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Filter::Directive& a, const Filter::Directive& b) { return a.target.size() > b.target.size(); });
    // This runs after the default has been added, so a defaulted filter gets Info as its maximum.
    // With no directives it stays Off.
    for (const Filter::Directive& d : filter.directives_) filter.max_ = std::max(filter.max_, d.level);
    return filter;
}

}  // namespace brindel::log
