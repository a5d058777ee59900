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

#include "app/check_confirm.hpp"
#include "app/cli.hpp"
#include "app/role_settings.hpp"
#include "wire/extension.hpp"

namespace brindel {
namespace {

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
    const Case cases[] = {
        // First, so that an expectation about a port outside the range refuses the run before anything is sent.
        {"--expect", Phase::AfterProbe, false, false, SettingsPlace::Checks},
        {"--nat-check", Phase::AfterProbe, true, false, SettingsPlace::Checks},
        {"the bouncer's own drops", Phase::AfterDrain, true, false, SettingsPlace::Checks},
        {"--loss-direction", Phase::AfterDrain, true, true, SettingsPlace::Checks},
        {"--find-capacity", Phase::Run, false, false, SettingsPlace::Searches},
        {"--filtering-check", Phase::AfterProbe, true, false, SettingsPlace::Checks},
        {"--state-timeout", Phase::AfterProbe, true, false, SettingsPlace::Checks},
        {"--confirm-time", Phase::AfterDrain, false, false, SettingsPlace::Checks},
        {"--baseline", Phase::AfterDrain, false, false, SettingsPlace::Checks},
    };
    const WalkerChecks checks = walker_checks();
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
    std::set<std::string_view> names;
    std::set<std::string_view> keys;
    for (const auto& check : walker_checks()) {
        for (const OptionSpec& o : check->options()) {
            SCOPED_TRACE(o.name);
            EXPECT_TRUE(names.insert(o.name).second);
            EXPECT_TRUE(keys.insert(o.key).second);
            EXPECT_TRUE(o.name.starts_with("--"));
            EXPECT_EQ(o.value_name.empty(), o.kind == ValueKind::Flag);
        }
    }
}

TEST(walker_checks, only_the_loss_direction_the_bouncers_drops_and_the_confirmation_are_asked_by_default) {
    const WalkerSettings plain = parsed({});
    for (const auto& check : walker_checks()) {
        SCOPED_TRACE(check->name());
        const bool by_default = check->name() == "--loss-direction" || check->name() == "the bouncer's own drops" ||
                                check->name() == "--confirm-time";
        EXPECT_EQ(check->asked(plain), by_default);
        if (by_default) {
            EXPECT_TRUE(check->by_default(plain));
        }
    }
    // The confirmation is switched off by 0 and, given or not, never makes a run one that only measures.
    const WalkerChecks all = walker_checks();
    const auto& confirm = all[all.size() - 2];  // before the baseline
    EXPECT_FALSE(confirm->asked(parsed({"--confirm-time", "0"})));
    EXPECT_TRUE(confirm->asked(parsed({"--confirm-time", "5"})));
    EXPECT_TRUE(confirm->by_default(parsed({"--confirm-time", "5"})));
    const WalkerChecks checks = walker_checks();
    // The bouncer's drops have no option: asked always, by default, through the probe's ask of the totals.
    EXPECT_TRUE(checks[2]->options().empty());
    EXPECT_TRUE(checks[2]->asked(parsed({"--no-loss-direction"})));
    EXPECT_EQ(checks[2]->probe_asks(), ask_totals);
    const auto& loss = checks[3];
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
    std::vector<Setting> shown;
    const WalkerSettings s = parsed({"--state-timeout", "7", "--no-loss-direction"});
    for (const auto& check : walker_checks()) {
        if (check->place() == SettingsPlace::Checks) check->settings(s, shown);
    }
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[4].key, "confirm_time_s");
    EXPECT_EQ(shown[4].value, SettingValue(std::uint64_t{30}));
    EXPECT_EQ(shown[0].key, "nat_check");
    EXPECT_EQ(shown[0].value, SettingValue(false));
    EXPECT_EQ(shown[1].key, "loss_direction");
    EXPECT_EQ(shown[1].value, SettingValue(false));
    EXPECT_EQ(shown[3].key, "state_timeout_s");
    EXPECT_EQ(shown[3].value, SettingValue(std::uint64_t{7}));
}

// The confirmation's members of the summary: its totals after the other
// checks' members, and each confirmed port's "confirm" before bouncer_port.
TEST(walker_checks, the_confirmation_writes_its_summary_member) {
    WalkerSummary s;
    s.run.version = "1";
    s.members.push_back([](SummaryWriter& w) {
        write_confirmation_member(w, ConfirmTotals{1, 1, 1, 2, 0, 1, 1, false, 30, 1.25});
    });
    const std::string text = format_walker_summary(s);
    EXPECT_NE(text.find(R"("confirmation":{"ports":1,"settled":1,"rejected":1,"sent":2,"rcvd":0,)"
                        R"("unreachable":1,"lost":1,"cut_short":false,"limit_s":30,"elapsed_s":1.25})"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace brindel
