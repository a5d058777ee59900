// How the NAT check names a destination translation the walk follows, and
// which ports of the range it asks.

#include "walker/nat_check.hpp"

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(nat_check, a_walk_through_a_port_translation_names_it) {
    struct Case {
        const char* name;
        WalkPorts walk;
        const char* target;
        const char* named;
    };
    const Case cases[] = {
        {"no translation", WalkPorts::untranslated({7000, 7019}), "198.51.100.2", ""},
        {"a port forward", WalkPorts{{7000, 7019}, 8000}, "192.0.2.1",
         "192.0.2.1:8000-8019 to the bouncer's ports 7000-7019"},
        {"over IPv6", WalkPorts{{12000, 12199}, 8000}, "2001:db8::1",
         "[2001:db8::1]:8000-8199 to the bouncer's ports 12000-12199"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(destination_translation(c.walk, c.target), c.named);
    }
}

TEST(nat_check, it_asks_the_ends_of_the_range_and_ports_spread_between) {
    EXPECT_EQ(nat_check_targets(7000, 7019), (std::vector<std::uint16_t>{7000, 7006, 7012, 7019}));
    EXPECT_EQ(nat_check_targets(7000, 7001), (std::vector<std::uint16_t>{7000, 7001}));
}

}  // namespace
}  // namespace brindel
