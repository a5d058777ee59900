/*
 * Checks how parsed command-line arguments become the settings of the two roles, walker and
 * bouncer, and how those settings are listed for the summary. Most cases run one path: a vector of
 * option strings goes through parse_args, the resulting Args through walker_settings or
 * bouncer_settings, and the typed fields are compared with the values given. The same settings
 * then go through summary_settings, whose ordered key and value pairs are compared by position.
 * The last case skips the parser and starts from a nearly empty Args, to pin the defaults.
 */
#include "app/role_settings.hpp"

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using namespace std::chrono_literals;

// Every option given, each with a value no other option has, so that a
// setting filled from the wrong member shows.
Args every_option(bool server) {
    // These options go to both roles. The -c mode is among them although the bouncer's listing has
    // no client_mode entry, so the parser has to accept it next to -s as well.
    std::vector<std::string> line = {"-k", "11", "-p", "7000", "-n", "12", "-m", "json", "-c", "parallel", "-i", "13",
                                     "-t", "lab", "--recv-buffer", "14", "--send-buffer", "15", "--summary", "s.json",
                                     "--duration", "16.5", "--metrics", "127.0.0.1:17", "--metrics-per-port"};
    // The -s flag selects the server role, which the bouncer settings are built from. Its numbers
    // carry on from the shared ones, so 21 can only have come from --max-held and 22 from
    // --max-delay.
    if (server) {
        line.insert(line.end(), {"-s", "--plain-wire", "--max-held", "21", "--max-delay", "22"});
    } else {
        line.insert(line.end(), {"--rate", "18", "--ramp", "19", "--timeout", "20", "--max-loss", "2.5",
                                 "--expect-blocked", "6003,6010-6019", "--expect-open", "6000",
                                 "--max-flow-loss", "7.5", "--target-ports", "6000-6019",
                                 "--nat-check", "--loss-direction",
                                 "--filtering-check", "--state-timeout", "23", "--expect", "dropped=6003",
                                 "--expect", "rejected:admin-prohibited=6011-6012", "--baseline", "b.json",
                                 "--host-id", "walker-7", "--start-at", "24", "--metrics-linger", "25",
                                 "--metrics-file", "w.prom"});
    }
    // The address is positional and goes in after the role's own options. The walker reads it as
    // its target and the bouncer as its listen address.
    line.push_back("192.0.2.1");
    auto parsed = parse_args(line);
    // The message operand is evaluated only when the check fails, so std::get<ParseExit> is not
    // reached while the variant holds Args. ASSERT_TRUE cannot be used here because it needs a
    // function returning void; after a failed parse, the std::get<Args> below throws and ends the
    // test.
    EXPECT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ParseExit>(parsed).err;
    return std::get<Args>(parsed);
}

// Compares two listings entry by entry, so order counts as well as content. A fatal failure in
// here returns from this helper only, and the calling test carries on.
void expect_settings(const std::vector<Setting>& got, const std::vector<Setting>& expected) {
    // The sizes must match before the loop, which uses one index for both vectors. This also makes
    // an additional or dropped setting fail on its own.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Adds the expected key to any failure message in this iteration, since the value checks
        // alone would not say which setting differs.
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(got[i].key, expected[i].key);
        EXPECT_EQ(got[i].value, expected[i].value);
    }
}

TEST(role_settings, walker_settings_take_each_option_from_its_own_argument) {
    const WalkerSettings s = walker_settings(every_option(false));
    EXPECT_EQ(s.target, "192.0.2.1");
    EXPECT_EQ(s.base_port, 7000);
    EXPECT_EQ(s.num_sessions, 12);
    EXPECT_EQ(s.key, 11u);
    EXPECT_EQ(s.interval, 13u);
    EXPECT_EQ(s.output_mode, OutputMode::JSON);
    EXPECT_EQ(s.client_mode, ClientMode::Parallel);
    EXPECT_EQ(s.tag, "lab");
    EXPECT_EQ(s.recv_buffer, 14u);
    EXPECT_EQ(s.send_buffer, 15u);
    EXPECT_EQ(s.summary, "s.json");
    // The option takes fractional seconds: 16.5 becomes 16500ms, so a conversion that cut to whole
    // seconds would fail here.
    EXPECT_EQ(s.duration, std::chrono::steady_clock::duration(16500ms));
    EXPECT_EQ(s.rate, 18u);
    EXPECT_EQ(s.ramp, 19u);
    // Unlike --duration, --timeout is read in milliseconds, so 20 means 20ms.
    EXPECT_EQ(s.reply_timeout, std::chrono::steady_clock::duration(20ms));
    EXPECT_EQ(s.max_loss, 2.5);
    // Port lists are kept as pairs of first and last port. The single port 6003 becomes the pair
    // 6003 to 6003, and 6010-6019 stays one pair instead of ten ports.
    EXPECT_EQ(s.expect_blocked, PortList({{6003, 6003}, {6010, 6019}}));
    EXPECT_EQ(s.expect_open, PortList({{6000, 6000}}));
    EXPECT_EQ(s.metrics, "127.0.0.1:17");
    EXPECT_TRUE(s.metrics_per_port);
    EXPECT_EQ(s.max_flow_loss, 7.5);
    // The outer parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(s.target_ports, (PortRange{6000, 6019}));
    EXPECT_FALSE(s.plain_wire);
    // The settings in checks are looked up by a string key, the same one the summary shows,
    // through an accessor for the value's kind: flag, number, decimal or time.
    EXPECT_TRUE(s.checks.flag("nat_check"));
    EXPECT_TRUE(s.checks.flag("loss_direction"));
    EXPECT_TRUE(s.checks.flag("filtering_check"));
    EXPECT_EQ(s.checks.number("state_timeout_s"), 23u);
    // A repeated --expect adds to the list and does not replace the earlier one. The size check is
    // fatal because the next lines read index 1.
    ASSERT_EQ(s.expect.size(), 2u);
    // The second entry, rejected:admin-prohibited=6011-6012, splits into a verdict before the
    // colon, an ICMP kind after it and the ports after the equals sign. Here the range is expanded
    // into single ports, 6011 and 6012, unlike the pairs of expect_blocked.
    EXPECT_EQ(s.expect[1].verdict, Verdict::Rejected);
    EXPECT_EQ(s.expect[1].icmp, IcmpKind::AdminProhibited);
    EXPECT_EQ(s.expect[1].ports, (std::vector<std::uint16_t>{6011, 6012}));
    EXPECT_EQ(s.baseline, "b.json");
    EXPECT_EQ(s.host_id, "walker-7");
    // The start time is given as seconds since the Unix epoch, so 24 shows in the summary below as
    // 1970-01-01T00:00:24.000Z.
    EXPECT_EQ(s.start_at, std::chrono::system_clock::time_point(24s));
    // Given in seconds but listed in milliseconds: 25 becomes 25000 under metrics_linger_ms.
    EXPECT_EQ(s.metrics_linger, std::chrono::steady_clock::duration(25s));
    EXPECT_EQ(s.metrics_file, "w.prom");

    // The full walker listing, in order. Options left out of the command line still have an entry,
    // as null or false. A port list comes back as one string, while expect has one string for each
    // option given. The std::uint64_t and std::string wrappers spell out the type each value is
    // stored as. There is no entry for the key, and adding one would fail the size check.
    expect_settings(summary_settings(s),
                    {{"target", std::string("192.0.2.1")},
                     {"base_port", std::uint64_t{7000}},
                     {"num_sessions", std::uint64_t{12}},
                     {"client_mode", std::string("parallel")},
                     {"output_mode", std::string("json")},
                     {"interval_ms", std::uint64_t{13}},
                     {"tag", std::string("lab")},
                     {"recv_buffer", std::uint64_t{14}},
                     {"send_buffer", std::uint64_t{15}},
                     {"timeout_ms", std::uint64_t{20}},
                     {"duration_s", 16.5},
                     {"rate", std::uint64_t{18}},
                     {"ramp", std::uint64_t{19}},
                     {"max_loss", 2.5},
                     {"expect_blocked", std::vector<std::string>{"6003,6010-6019"}},
                     {"expect_open", std::vector<std::string>{"6000"}},
                     {"summary", std::string("s.json")},
                     {"metrics", std::string("127.0.0.1:17")},
                     {"metrics_per_port", true},
                     {"max_flow_loss", 7.5},
                     {"find_capacity", false},
                     {"find_setup_rate", false},
                     {"step_sessions", nullptr},
                     {"first_rate", nullptr},
                     {"step_s", nullptr},
                     {"step_threshold", nullptr},
                     {"max_walk_time_s", nullptr},
                     {"expect_flows", nullptr},
                     {"expect_setup_rate", nullptr},
                     {"target_ports", std::string("6000-6019")},
                     {"plain_wire", false},
                     {"timeout_auto", false},
                     {"nat_check", true},
                     {"loss_direction", true},
                     {"filtering_check", true},
                     {"state_timeout_s", std::uint64_t{23}},
                     {"confirm_time_s", std::uint64_t{30}},
                     {"expect", std::vector<std::string>{"dropped=6003", "rejected:admin-prohibited=6011-6012"}},
                     {"baseline", std::string("b.json")},
                     {"host_id", std::string("walker-7")},

                     {"start_at", std::string("1970-01-01T00:00:24.000Z")},
                     {"metrics_linger_ms", std::uint64_t{25000}},
                     {"metrics_file", std::string("w.prom")}});
}

TEST(role_settings, walker_settings_take_the_adaptive_deadline_and_the_confirmation_time) {
    // Supplies the key and the target, so each case names only the options it is about, and
    // returns the finished walker settings instead of the Args.
    const auto parse = [](std::vector<std::string> line) {
        line.insert(line.begin(), {"-k", "1"});
        line.push_back("192.0.2.1");
        auto parsed = parse_args(line);
        EXPECT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ParseExit>(parsed).err;
        return walker_settings(std::get<Args>(parsed));
    };
    // The word auto in place of a number turns on the adaptive deadline. A confirmation time of 0
    // is kept as a given value, distinct from the option being absent.
    const WalkerSettings adaptive = parse({"--timeout", "auto", "--confirm-time", "0"});
    EXPECT_TRUE(adaptive.adaptive_timeout);
    EXPECT_EQ(adaptive.checks.number("confirm_time_s"), 0u);
    const WalkerSettings fixed = parse({"--timeout", "250", "--confirm-time", "3600"});
    EXPECT_FALSE(fixed.adaptive_timeout);
    EXPECT_EQ(fixed.reply_timeout, std::chrono::steady_clock::duration(250ms));
    EXPECT_EQ(fixed.checks.number("confirm_time_s"), 3600u);
    const WalkerSettings defaults = parse({});
    EXPECT_FALSE(defaults.adaptive_timeout);
    EXPECT_EQ(defaults.reply_timeout, std::chrono::steady_clock::duration(1000ms));
    // An absent --confirm-time leaves the number empty here, yet the summary shows 30 for it, as
    // the full walker listing above expects. The default is therefore filled in when the listing
    // is made, not when the settings are.
    EXPECT_FALSE(defaults.checks.number("confirm_time_s").has_value());
}

TEST(role_settings, walker_settings_take_the_capacity_searches_options) {
    const auto parse = [](std::vector<std::string> line) {
        line.insert(line.begin(), {"-k", "1"});
        line.push_back("192.0.2.1");
        auto parsed = parse_args(line);
        EXPECT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ParseExit>(parsed).err;
        return walker_settings(std::get<Args>(parsed));
    };
    const WalkerSettings flows = parse({"--find-capacity", "--step-sessions", "21", "--step-seconds", "22.5",
                                        "--step-threshold", "23", "--max-walk-time", "24", "--expect-flows", "25"});
    EXPECT_TRUE(flows.checks.flag("find_capacity"));
    EXPECT_FALSE(flows.checks.flag("find_setup_rate"));
    EXPECT_EQ(flows.checks.number("step_sessions"), 21u);
    // Stored as a duration, so 22.5 seconds is compared as 22500ms; the summary turns it back into
    // the decimal 22.5.
    EXPECT_EQ(flows.checks.time("step_s"), 22500ms);
    EXPECT_EQ(flows.checks.decimal("step_threshold"), 23.0);
    EXPECT_EQ(flows.checks.time("max_walk_time_s"), 24s);
    EXPECT_EQ(flows.checks.number("expect_flows"), 25u);
    const std::vector<Setting> shown = summary_settings(flows);
    // They come last but for --target-ports, the wire's, the regression gate's, the adaptive deadline, the
    // confirmation, the start's and the final metrics'.
    ASSERT_GE(shown.size(), 23u);
    // Picks out nine entries, find_capacity to expect_setup_rate. Fourteen follow them,
    // target_ports to metrics_file, hence the offsets 23 and 14. A setting added after this group
    // raises both offsets and the size check by one; one added inside it raises only the 23.
    expect_settings(std::vector<Setting>(shown.end() - 23, shown.end() - 14),
                    {{"find_capacity", true},
                     {"find_setup_rate", false},
                     {"step_sessions", std::uint64_t{21}},
                     {"first_rate", nullptr},
                     {"step_s", 22.5},
                     {"step_threshold", 23.0},
                     {"max_walk_time_s", 24.0},
                     {"expect_flows", std::uint64_t{25}},
                     {"expect_setup_rate", nullptr}});
    const WalkerSettings rate = parse({"--find-setup-rate", "--first-rate", "40", "--expect-setup-rate", "200"});
    EXPECT_TRUE(rate.checks.flag("find_setup_rate"));
    EXPECT_EQ(rate.checks.number("first_rate"), 40u);
    EXPECT_EQ(rate.checks.number("expect_setup_rate"), 200u);
    // Without --host-id the walker takes the machine's.
    EXPECT_FALSE(rate.host_id.empty());
}

TEST(role_settings, bouncer_settings_take_each_option_from_its_own_argument) {
    const BouncerSettings s = bouncer_settings(every_option(true));
    EXPECT_EQ(s.listen_address, "192.0.2.1");
    EXPECT_EQ(s.base_port, 7000);
    EXPECT_EQ(s.num_sessions, 12);
    EXPECT_EQ(s.key, 11u);
    EXPECT_EQ(s.interval, 13u);
    EXPECT_EQ(s.output_mode, OutputMode::JSON);
    EXPECT_EQ(s.tag, "lab");
    EXPECT_EQ(s.recv_buffer, 14u);
    EXPECT_EQ(s.send_buffer, 15u);
    EXPECT_EQ(s.duration, std::chrono::steady_clock::duration(16500ms));
    EXPECT_EQ(s.summary, "s.json");
    EXPECT_EQ(s.metrics, "127.0.0.1:17");
    EXPECT_TRUE(s.metrics_per_port);
    EXPECT_TRUE(s.plain_wire);
    EXPECT_EQ(s.max_held, 21u);
    // The delay is counted in whole seconds and listed the same way, as max_delay_s with 22.
    EXPECT_EQ(s.max_delay, 22s);

    expect_settings(summary_settings(s), {{"listen_address", std::string("192.0.2.1")},
                                          {"base_port", std::uint64_t{7000}},
                                          {"num_sessions", std::uint64_t{12}},
                                          {"output_mode", std::string("json")},
                                          {"interval_ms", std::uint64_t{13}},
                                          {"tag", std::string("lab")},
                                          {"recv_buffer", std::uint64_t{14}},
                                          {"send_buffer", std::uint64_t{15}},
                                          {"duration_s", 16.5},
                                          {"summary", std::string("s.json")},
                                          {"metrics", std::string("127.0.0.1:17")},
                                          {"metrics_per_port", true},
                                          {"plain_wire", true},
                                          {"max_held", std::uint64_t{21}},
                                          {"max_delay_s", std::uint64_t{22}}});
}

TEST(role_settings, unset_options_keep_the_defaults_and_show_as_null) {
    // Built directly and not parsed, so the fields not set here hold whatever Args starts with.
    Args args;
    args.key = 5;
    const WalkerSettings w = walker_settings(args);
    EXPECT_EQ(w.target, "");
    EXPECT_EQ(w.duration, std::nullopt);
    // Compared with a default-constructed WalkerSettings instead of a literal, so the default can
    // change without touching this test, while an override made during the conversion would fail.
    EXPECT_EQ(w.probe_period, WalkerSettings{}.probe_period);
    EXPECT_EQ(w.first_walk_limit, WalkerSettings{}.first_walk_limit);
    const BouncerSettings b = bouncer_settings(args);
    // With no address given, the bouncer falls back to the IPv4 wildcard, which listens on all
    // local interfaces, whereas the walker's target just stays empty.
    EXPECT_EQ(b.listen_address, "0.0.0.0");
    EXPECT_EQ(b.duration, std::nullopt);
    // Only the keys named below are checked, and only if they occur. That the listing contains
    // them at all is held by the full comparison in the first test.
    for (const Setting& s : summary_settings(w)) {
        SCOPED_TRACE(s.key);
        if (s.key == "rate" || s.key == "ramp" || s.key == "max_loss" || s.key == "tag" || s.key == "duration_s" ||
            s.key == "target_ports" || s.key == "state_timeout_s" || s.key == "start_at" ||
            s.key == "metrics_file") {
            EXPECT_EQ(s.value, SettingValue(nullptr));
        }
        // An unset port list shows as an empty list and not as null, so a reader of the summary
        // finds the same type either way.
        if (s.key == "expect_blocked") {
            EXPECT_EQ(s.value, SettingValue(std::vector<std::string>{}));
        }
    }
}

}  // namespace
}  // namespace brindel
