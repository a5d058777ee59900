// log::detail::parse_filter on any BRINDEL_LOG text. Besides not crashing, the
// filter must hold together: at most one directive per target (none at all when
// the only valid directives carry span conditions), longest target first,
// max_level the most verbose of them, the same directives whether or not
// warnings are asked for, and enabled() agreeing with a plain search for the
// longest directive target that covers the event's target.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "log/log.hpp"

namespace {

using namespace brindel;
using brindel::detail::require;
using log::Level;
using log::detail::Filter;

bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (target == directive_target) return true;
    return target.size() > directive_target.size() + 1 && target.starts_with(directive_target) &&
           target.substr(directive_target.size(), 2) == "::";
}

// What the directive with the longest covering target says, found by looking at all of them.
bool expected_enabled(const Filter& filter, Level level, std::string_view target) {
    const Filter::Directive* best = nullptr;
    for (const Filter::Directive& d : filter.directives()) {
        if (covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
    }
    return best != nullptr && level != Level::Off && level <= best->level;
}

void check_structure(const Filter& filter) {
    const auto& directives = filter.directives();
    std::set<std::string_view> targets;
    Level most = Level::Off;
    for (std::size_t i = 0; i < directives.size(); ++i) {
        require(targets.insert(directives[i].target).second, "one directive per target");
        if (i > 0) require(directives[i - 1].target.size() >= directives[i].target.size(), "longest target first");
        if (directives[i].level > most) most = directives[i].level;
    }
    require(filter.max_level() == most, "max_level is the most verbose directive's level");
}

// The module targets, and targets on either side of the first directives' own:
// equal, nested below, and one character longer or shorter.
void check_enabled(const Filter& filter) {
    std::vector<std::string> targets{std::string(log::target::main), std::string(log::target::walker),
                                     std::string(log::target::bouncer), "", "brindel::walker::session", "brindelx"};
    const auto& directives = filter.directives();
    for (std::size_t i = 0; i < directives.size() && i < 4; ++i) {
        const std::string& t = directives[i].target;
        targets.push_back(t);
        targets.push_back(t + "::x");
        targets.push_back(t + "x");
        if (!t.empty()) targets.push_back(t.substr(0, t.size() - 1));
    }
    for (const std::string& target : targets) {
        for (int level = 0; level <= 5; ++level) {
            const auto l = static_cast<Level>(level);
            require(filter.enabled(l, target) == expected_enabled(filter, l, target),
                    "enabled() follows the longest covering directive");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> warnings;
    const Filter filter = log::detail::parse_filter(text, &warnings);
    for (const std::string& warning : warnings) {
        require(warning.starts_with("ignoring `") && warning.find("`: ") != std::string::npos,
                "a warning names the directive and the reason");
    }
    check_structure(filter);
    check_enabled(filter);

    const Filter quiet = log::detail::parse_filter(text, nullptr);
    require(quiet.directives().size() == filter.directives().size(), "warnings do not change the directives");
    for (std::size_t i = 0; i < quiet.directives().size(); ++i) {
        require(quiet.directives()[i].target == filter.directives()[i].target &&
                    quiet.directives()[i].level == filter.directives()[i].level,
                "warnings do not change the directives");
    }
    return 0;
}
