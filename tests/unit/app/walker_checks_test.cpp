// The declarations of the walker's checks and searches, read as the
// controller and the command line read them: each one's phase and needs,
// options that are each defined once with a setting of their own, and the
// rule that a check made by default neither refuses a run nor makes it one
// that only measures.

#include "app/walker_check.hpp"

#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "app/role_settings.hpp"

namespace brindel {
namespace {

// Wraps the options under test between "-k 5" and a target address, so that a caller passes only
// what its test is about. A command line that is refused records a failure with the parser's error
// text, and the std::get<Args> below then throws and ends the test.
WalkerSettings parsed(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"-k", "5"});
    argv.push_back("192.0.2.1");
    auto result = parse_args(argv);
    EXPECT_TRUE(std::holds_alternative<Args>(result)) << std::get<ParseExit>(result).err;
    return walker_settings(std::get<Args>(result));
}

TEST(walker_checks, each_declares_its_phase_and_needs) {
    struct Case {
        std::string_view name;
        Phase phase;
        bool extension;
        bool open_port;
        SettingsPlace place;
    };
    // The rows stand in the order in which walker_checks() returns the checks, because the loop
    // below pairs them by index. A new check needs its row at the same position.
    const Case cases[] = {
        // First, so that an expectation about a port outside the range refuses the run before anything is sent.
        {"--expect", Phase::AfterProbe, false, false, SettingsPlace::Checks},
        {"--nat-check", Phase::AfterProbe, true, false, SettingsPlace::Checks},
        {"--loss-direction", Phase::AfterDrain, true, true, SettingsPlace::Checks},
        {"--find-capacity", Phase::Run, false, false, SettingsPlace::Searches},
        {"--filtering-check", Phase::AfterProbe, true, false, SettingsPlace::Checks},
        {"--state-timeout", Phase::AfterProbe, true, false, SettingsPlace::Checks},
        {"--baseline", Phase::AfterDrain, false, false, SettingsPlace::Checks},
    };
    const WalkerChecks checks = walker_checks();
    // An assertion that stops the test, since the loop counts up to checks.size() and would read
    // past the end of cases if the list were longer.
    ASSERT_EQ(checks.size(), std::size(cases));
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(checks[i]->name(), cases[i].name);
        EXPECT_EQ(checks[i]->phase(), cases[i].phase);
        EXPECT_EQ(checks[i]->needs().extension, cases[i].extension);
        EXPECT_EQ(checks[i]->needs().open_port, cases[i].open_port);
        EXPECT_EQ(checks[i]->place(), cases[i].place);
    }
}

TEST(walker_checks, every_option_has_a_name_and_a_setting_of_its_own) {
    // Both sets live outside the loops, so a name or key used twice is found across different
    // checks as well as within one: the second insert returns false.
    std::set<std::string_view> names;
    std::set<std::string_view> keys;
    for (const auto& check : walker_checks()) {
        for (const OptionSpec& o : check->options()) {
            SCOPED_TRACE(o.name);
            EXPECT_TRUE(names.insert(o.name).second);
            EXPECT_TRUE(keys.insert(o.key).second);
            EXPECT_TRUE(o.name.starts_with("--"));
            // Holds in both directions: a flag must have no value name, and an option of another
            // kind must have one.
            EXPECT_EQ(o.value_name.empty(), o.kind == ValueKind::Flag);
        }
    }
}

TEST(walker_checks, only_the_loss_direction_is_asked_by_default) {
    const WalkerSettings plain = parsed({});
    for (const auto& check : walker_checks()) {
        SCOPED_TRACE(check->name());
        const bool loss = check->name() == "--loss-direction";
        // Compares with loss instead of expecting true, so the same line also requires that the
        // other checks are not asked for by a plain command line.
        EXPECT_EQ(check->asked(plain), loss);
        if (loss) {
            EXPECT_TRUE(check->by_default(plain));
        }
    }
    const WalkerChecks checks = walker_checks();
    // Position 2 is that of --loss-direction in the table of the first test; a check added before
    // it shifts this index.
    const auto& loss = checks[2];
    // Writing the option out leaves the check asked for but no longer by default, which is how an
    // explicit request is told from the default.
    EXPECT_FALSE(loss->by_default(parsed({"--loss-direction"})));
    EXPECT_TRUE(loss->asked(parsed({"--loss-direction"})));
    EXPECT_FALSE(loss->asked(parsed({"--no-loss-direction"})));
    EXPECT_NE(loss->probe_asks(), 0);
}

TEST(walker_checks, the_regression_gate_runs_when_its_options_ask_and_measures_nothing_of_its_own) {
    const WalkerChecks checks = walker_checks();
    const auto& expected = checks.front();
    const auto& baseline = checks.back();
    EXPECT_FALSE(expected->asked(parsed({})));
    // Each option is parsed alone, so each must be enough to have the check asked for. Unlike an
    // explicit --loss-direction, these still count as by default.
    for (const auto& args : {std::vector<std::string>{"--expect", "dropped=6003"},
                             std::vector<std::string>{"--expect-open", "6000"},
                             std::vector<std::string>{"--expect-blocked", "6001"}}) {
        SCOPED_TRACE(args.front());
        EXPECT_TRUE(expected->asked(parsed(args)));
        EXPECT_TRUE(expected->by_default(parsed(args)));
    }
    EXPECT_FALSE(baseline->asked(parsed({})));
    EXPECT_TRUE(baseline->asked(parsed({"--baseline", "b.json"})));
    // Neither makes a run without --duration one that ends after its checks.
    EXPECT_TRUE(baseline->by_default(parsed({"--baseline", "b.json"})));
}

TEST(walker_checks, their_settings_show_what_was_asked) {
    // The checks append to this one list, so its order follows that of walker_checks() and the
    // indexes below depend on it.
    std::vector<Setting> shown;
    const WalkerSettings s = parsed({"--state-timeout", "7", "--no-loss-direction"});
    for (const auto& check : walker_checks()) {
        if (check->place() == SettingsPlace::Checks) check->settings(s, shown);
    }
    // Six checks have their place under Checks but only four entries are expected, so a check may
    // add nothing when its options are absent. The size is asserted first because the lines below
    // index up to 3.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].key, "nat_check");
    // This option was not given, yet its setting is listed as false.
    EXPECT_EQ(shown[0].value, SettingValue(false));
    EXPECT_EQ(shown[1].key, "loss_direction");
    EXPECT_EQ(shown[1].value, SettingValue(false));
    EXPECT_EQ(shown[3].key, "state_timeout_s");
    EXPECT_EQ(shown[3].value, SettingValue(std::uint64_t{7}));
}

}  // namespace
}  // namespace brindel
