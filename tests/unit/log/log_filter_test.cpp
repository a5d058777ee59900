/*
 * Checks how a filter text is parsed into directives and how these decide, by level and target,
 * what is enabled. The tests hand each text to parse_filter, which returns a filter and can report
 * the directives it ignored through a list of warnings. They then ask the filter for its highest
 * level, for its answer on single targets, whether it fell back to the default, and whether it
 * decides about any of a list of targets.
 */
#include "log/log_filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace brindel::log {
namespace {

using detail::Filter;
using detail::parse_filter;

// The reason given for a level that is an unknown word, a number above 5 or empty after the equals
// sign.
const std::string level_reason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

struct Check {
    Level level;
    std::string_view target;
    bool enabled;
};

struct FilterCase {
    const char* text;
    std::vector<std::string> warnings;
    // The highest level over all directives, whether or not a target of the program matches:
    // `brindel::walk=trace` has Trace here and yet enables nothing for the walker.
    Level max;
    std::vector<Check> checks;
};

// Where several directives match a target, the most specific one decides, in whatever order they
// stand: `warn,brindel::walker=debug` and its reverse both give the walker Debug and main Warn. Of
// two directives for the same target the later wins. A name matches whole parts between `::`, so
// `brindel::walk` does not match the walker.
TEST(log_filter, directives) {
    const auto& walker = target::walker;
    const auto& bouncer = target::bouncer;
    const auto& main = target::main;
    // Info is the default only while no directive is valid. One valid directive replaces it, so
    // `brindel::walker=trace` leaves main without even Error. A target without a level means
    // Trace. A well-formed span filter is accepted without a warning but enables nothing, which
    // gives Off when it stands alone. Spaces around a directive and empty parts between commas are
    // skipped silently.
    const FilterCase cases[] = {
        {"", {}, Level::Info,
         {{Level::Error, main, true}, {Level::Warn, walker, true}, {Level::Info, bouncer, true},
          {Level::Debug, main, false}, {Level::Trace, walker, false}}},
        {"brindel::walker=trace", {}, Level::Trace,
         {{Level::Trace, walker, true}, {Level::Error, walker, true}, {Level::Error, main, false},
          {Level::Info, bouncer, false}}},
        {"not a directive!", {"ignoring `not a directive!`: invalid filter directive"}, Level::Info,
         {{Level::Info, main, true}, {Level::Debug, main, false}}},
        {"brindel=loud", {"ignoring `brindel=loud`: " + level_reason}, Level::Info,
         {{Level::Info, main, true}, {Level::Debug, main, false}}},
        {"7", {"ignoring `7`: " + level_reason}, Level::Info, {{Level::Info, walker, true}}},
        {"=debug", {"ignoring `=debug`: invalid filter directive"}, Level::Info, {{Level::Debug, main, false}}},
        {"brindel[span=debug", {"ignoring `brindel[span=debug`: invalid span filter"}, Level::Info,
         {{Level::Info, main, true}}},
        {"[{}]=debug", {"ignoring `[{}]=debug`: invalid span filter"}, Level::Info, {{Level::Info, main, true}}},
        {"info,brindel=", {"ignoring `brindel=`: " + level_reason}, Level::Info, {{Level::Debug, main, false}}},
        {"0", {}, Level::Off, {{Level::Error, main, false}}},
        {"1", {}, Level::Error, {{Level::Error, main, true}, {Level::Warn, main, false}}},
        {"2", {}, Level::Warn, {{Level::Warn, main, true}, {Level::Info, main, false}}},
        {"3", {}, Level::Info, {{Level::Info, main, true}, {Level::Debug, main, false}}},
        {"4", {}, Level::Debug, {{Level::Debug, main, true}, {Level::Trace, main, false}}},
        {"5", {}, Level::Trace, {{Level::Trace, main, true}}},
        {"DeBuG", {}, Level::Debug, {{Level::Debug, bouncer, true}, {Level::Trace, bouncer, false}}},
        {"brindel::walker=TrAcE", {}, Level::Trace, {{Level::Trace, walker, true}}},
        {"off", {}, Level::Off, {{Level::Error, main, false}, {Level::Error, walker, false}}},
        {"OFF,brindel::bouncer=warn", {}, Level::Warn,
         {{Level::Warn, bouncer, true}, {Level::Error, walker, false}}},
        {"warn,brindel::walker=debug", {}, Level::Debug,
         {{Level::Debug, walker, true}, {Level::Trace, walker, false}, {Level::Warn, main, true},
          {Level::Info, main, false}, {Level::Warn, bouncer, true}, {Level::Info, bouncer, false}}},
        {"brindel::walker=debug,warn", {}, Level::Debug,
         {{Level::Debug, walker, true}, {Level::Info, main, false}}},
        {"brindel=error,brindel::walker=trace", {}, Level::Trace,
         {{Level::Trace, walker, true}, {Level::Warn, target::aggregator, false}, {Level::Error, main, true}}},
        {"brindel::walker=off,debug", {}, Level::Debug, {{Level::Error, walker, false}, {Level::Debug, main, true}}},
        {"brindel=debug,brindel=warn", {}, Level::Warn, {{Level::Warn, main, true}, {Level::Info, main, false}}},
        {"brindel::walk=trace", {}, Level::Trace, {{Level::Trace, walker, false}, {Level::Error, main, false}}},
        {"brindel::bouncer", {}, Level::Trace, {{Level::Trace, bouncer, true}, {Level::Error, main, false}}},
        {"brindel[span{field=1}]=debug", {}, Level::Off, {{Level::Error, main, false}, {Level::Debug, main, false}}},
        {"[{x}]=trace", {}, Level::Off, {{Level::Error, walker, false}}},
        {"info,[{x}]=trace", {}, Level::Info, {{Level::Info, main, true}, {Level::Trace, main, false}}},
        {"[{a=1,b=2}]=trace,brindel=debug", {}, Level::Debug,
         {{Level::Debug, main, true}, {Level::Trace, main, false}}},
        {"brindel::walker[session]", {}, Level::Off, {{Level::Trace, walker, false}}},
        {" debug , brindel=warn ,,", {}, Level::Debug,
         {{Level::Debug, "other", true}, {Level::Info, walker, false}, {Level::Warn, walker, true}}},
        {"info,bogus=7,x y", {"ignoring `bogus=7`: " + level_reason, "ignoring `x y`: invalid filter directive"},
         Level::Info, {{Level::Info, main, true}, {Level::Debug, main, false}}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> warnings;
        const Filter filter = parse_filter(c.text, &warnings);
        // The whole list is compared, so the number of warnings and their order, that of the text,
        // count as well.
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(filter.max_level(), c.max);
        for (const Check& check : c.checks) {
            // Names the level and target next to the filter text, as one row holds several checks.
            SCOPED_TRACE(std::string(check.target) + " " + std::string(detail::level_name(check.level)));
            EXPECT_EQ(filter.enabled(check.level, check.target), check.enabled);
        }
    }
}

TEST(log_filter, only_a_text_without_any_valid_directive_falls_back_to_the_default) {
    struct Case {
        const char* text;
        bool defaulted;
    };
    // One valid directive is enough to drop the default, as in `x y,warn`. The span filter
    // `[{x}]=trace` counts as valid although it enables nothing.
    const Case cases[] = {
        {"", true},          {" , ,", true},          {"x y", true},           {"brindel=loud,=debug", true},
        {"info", false},     {"x y,warn", false},     {"[{x}]=trace", false},  {"garbage", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Null stands for a caller that does not want the warnings.
        EXPECT_EQ(parse_filter(c.text, nullptr).defaulted(), c.defaulted);
    }
}

// A bare name is a target: "garbage" is valid, and decides about no target of the program.
TEST(log_filter, covers_any_tells_whether_a_directive_decides_about_the_targets) {
    const std::string_view targets[] = {"brindel", "brindel::walker", "brindel::bouncer"};
    struct Case {
        const char* text;
        bool covers;
    };
    // Covering means deciding, not enabling: `off` covers the targets, and so does the empty text
    // through its default. One matched target is enough. A directive for something below a target,
    // such as `brindel::walker::x`, does not cover it, nor does `brindelx`, which only shares its
    // first letters.
    const Case cases[] = {
        {"", true},
        {"off", true},
        {"brindel=off", true},
        {"brindel::walker=trace", true},
        {"garbage,brindel::bouncer=debug", true},
        {"garbage", false},
        {"brindel::walk=trace", false},
        {"brindel::walker::x=debug", false},
        {"brindelx=info", false},
        {"[{x}]=trace", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_filter(c.text, nullptr).covers_any(targets), c.covers);
    }
}

}  // namespace
}  // namespace brindel::log
