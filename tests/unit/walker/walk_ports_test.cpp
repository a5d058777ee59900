/*
 * Checks the step from a probe's answer to the ports a walk visits. The range the bouncer answered
 * with and an optional --target-ports range are joined into one mapping, or refused when their
 * lengths differ; that mapping then decides whether the probed port calls for a translation
 * warning. The tests are tables of cases, and messages are compared in full, so a change of
 * wording has to be made here as well.
 */
#include "walker/walk_ports.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brindel {
namespace {

// The mapping keeps the bouncer's range and the first target port, and a target port leads to the
// bouncer port at the same distance from the start. With 7000-7019 walked at 8000, port 8002 leads
// to 7002.
TEST(walk_ports, the_target_ports_map_in_order_onto_the_bouncers_range) {
    struct Case {
        PortRange answered;
        std::optional<PortRange> given;
        WalkPorts walk;
        // Giving --target-ports does not by itself make a translation: the second case names the
        // bouncer's own range and stays untranslated.
        bool translated;
    };
    const Case cases[] = {
        {{7000, 7019}, std::nullopt, {{7000, 7019}, 7000}, false},
        {{7000, 7019}, PortRange{7000, 7019}, {{7000, 7019}, 7000}, false},
        {{7000, 7019}, PortRange{8000, 8019}, {{7000, 7019}, 8000}, true},
        // Downwards and overlapping translations are translations too.
        {{40100, 40119}, PortRange{40090, 40109}, {{40100, 40119}, 40090}, true},
        {{7000, 7000}, PortRange{65535, 65535}, {{7000, 7000}, 65535}, true},
        {{1, 65535}, PortRange{1, 65535}, {{1, 65535}, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.answered) + (c.given ? " at " + to_string(*c.given) : std::string()));
        const Result<WalkPorts> walk = walk_ports(c.answered, c.given);
        // Stops the test on an error, as the lines below read the value.
        ASSERT_TRUE(walk.ok()) << walk.error();
        EXPECT_EQ(walk.value(), c.walk);
        EXPECT_EQ(walk.value().translated(), c.translated);
        // The upper end is not stored in the expected mapping but follows from the length: 40090
        // with 20 ports ends at 40109.
        EXPECT_EQ(walk.value().target(), c.given.value_or(c.answered));
        // Port for port: the first, the last and one in between.
        const PortRange target = walk.value().target();
        EXPECT_EQ(walk.value().bouncer_port(target.low), c.answered.low);
        EXPECT_EQ(walk.value().bouncer_port(target.high), c.answered.high);
        // A single port has nothing in between, and for 65535 the sum 65537 would wrap to 1 in the
        // cast.
        if (target.count() > 2) {
            EXPECT_EQ(walk.value().bouncer_port(static_cast<std::uint16_t>(target.low + 2)), c.answered.low + 2);
        }
    }
}

// A length that differs either way is refused, since ports could not be paired one to one. The
// suggested range keeps the first port given and takes the bouncer's length: 8000 with 20 ports
// gives 8000-8019. From 65530 it would end at 65549, so the message stops before the example.
TEST(walk_ports, target_ports_of_another_length_are_refused_with_the_length_to_give) {
    struct Case {
        PortRange answered;
        PortRange given;
        const char* error;
    };
    const Case cases[] = {
        {{7000, 7019}, {8000, 8009},
         "--target-ports 8000-8009 holds 10 ports, but the bouncer's range 7000-7019, which the probe learned, holds "
         "20: give as many ports as the bouncer has, for instance --target-ports 8000-8019"},
        {{7000, 7019}, {8000, 8029},
         "--target-ports 8000-8029 holds 30 ports, but the bouncer's range 7000-7019, which the probe learned, holds "
         "20: give as many ports as the bouncer has, for instance --target-ports 8000-8019"},
        {{7000, 7001}, {8000, 8000},
         "--target-ports 8000 holds 1 port, but the bouncer's range 7000-7001, which the probe learned, holds 2: give "
         "as many ports as the bouncer has, for instance --target-ports 8000-8001"},
        // No example that would run past the last port.
        {{7000, 7019}, {65530, 65535},
         "--target-ports 65530-65535 holds 6 ports, but the bouncer's range 7000-7019, which the probe learned, holds "
         "20: give as many ports as the bouncer has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.given));
        const Result<WalkPorts> walk = walk_ports(c.answered, c.given);
        ASSERT_FALSE(walk.ok());
        EXPECT_EQ(walk.error(), c.error);
    }
}

// A probe reaches the port it was sent to unless a translation stands in
// between, so the warning goes by whether the walk visits the probed port
// at the target, not by whether the probed port is the bouncer's base port.
TEST(walk_ports, a_probed_port_the_walk_does_not_visit_warns_of_a_translation) {
    struct Case {
        const char* what;
        std::uint16_t probed;
        PortRange answered;
        std::optional<PortRange> given;
        const char* warning;  // null for none
    };
    // Without --target-ports the warning suggests a range that starts at the probed port and has
    // the bouncer's length, as in 6999 + 19 = 7018. With --target-ports the message asks for a
    // check of both options instead. The last case warns although 7000 is the bouncer's base port,
    // because the walk goes to 8000-8019.
    const Case cases[] = {
        {"the base port, untranslated", 7000, {7000, 7019}, std::nullopt, nullptr},
        {"another port of the range", 7011, {7000, 7019}, std::nullopt, nullptr},
        {"the last port of the range", 7019, {7000, 7019}, std::nullopt, nullptr},
        {"translated, without --target-ports", 8000, {7000, 7019}, std::nullopt,
         "Probe to port 8000 was answered with the bouncer's ports 7000 to 7019, which do not include 8000: a port "
         "translation (DNAT) is likely, and ports 7000-7019 of 192.0.2.1 may not lead to the bouncer; give the ports "
         "to walk at the target with --target-ports, for instance --target-ports 8000-8019"},
        {"translated onto the port just below", 6999, {7000, 7019}, std::nullopt,
         "Probe to port 6999 was answered with the bouncer's ports 7000 to 7019, which do not include 6999: a port "
         "translation (DNAT) is likely, and ports 7000-7019 of 192.0.2.1 may not lead to the bouncer; give the ports "
         "to walk at the target with --target-ports, for instance --target-ports 6999-7018"},
        {"translated near the last port", 65530, {7000, 7019}, std::nullopt,
         "Probe to port 65530 was answered with the bouncer's ports 7000 to 7019, which do not include 65530: a port "
         "translation (DNAT) is likely, and ports 7000-7019 of 192.0.2.1 may not lead to the bouncer; give the ports "
         "to walk at the target with --target-ports"},
        {"translated, with --target-ports that hold it", 8000, {7000, 7019}, PortRange{8000, 8019}, nullptr},
        {"translated, probed at another of the target ports", 8019, {7000, 7019}, PortRange{8000, 8019}, nullptr},
        {"--target-ports that miss the probed port", 9000, {7000, 7019}, PortRange{8000, 8019},
         "Probe to port 9000 was answered, but 9000 is not among --target-ports 8000-8019, which lead in order to the "
         "bouncer's ports 7000-7019: check that both name ports of the same translation"},
        {"--target-ports beside an untranslated probe", 7000, {7000, 7019}, PortRange{8000, 8019},
         "Probe to port 7000 was answered, but 7000 is not among --target-ports 8000-8019, which lead in order to the "
         "bouncer's ports 7000-7019: check that both name ports of the same translation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ranges given in these cases match the bouncer's in length, so the mapping succeeds
        // and only the warning is under test.
        const Result<WalkPorts> walk = walk_ports(c.answered, c.given);
        ASSERT_TRUE(walk.ok()) << walk.error();
        // Whether --target-ports was given is passed separately, as the mapping is the same for no
        // option and for one that repeats the bouncer's range.
        const std::optional<std::string> warning =
            translation_warning(c.probed, walk.value(), c.given.has_value(), "192.0.2.1");
        if (c.warning == nullptr) {
            // The streamed text is evaluated only when the check fails, which is when there is a
            // warning to read.
            EXPECT_FALSE(warning.has_value()) << *warning;
        } else {
            ASSERT_TRUE(warning.has_value());
            EXPECT_EQ(*warning, c.warning);
        }
    }
}

}  // namespace
}  // namespace brindel
