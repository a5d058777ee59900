/*
 * Checks how a walk plan lays out its targets, its per-loop tables and its port names, with and
 * without a port translation. Each test builds a plan through one helper and compares the target
 * list with the plan's own fields. The translated case also records sends, a reply and a loss on
 * two loops, then reads them back through the run's results, which join the loops and name each
 * port.
 */
#include "walker/walk_plan.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "walker/walker_results.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;

// The tests vary only the ports and the number of loops, and each loop gets a port table and
// results of its own.
std::shared_ptr<WalkPlan> plan_for(const WalkPorts& ports, std::size_t loops = 2) {
    return make_walk_plan(address_v4(0xc0000201), ports, 42, ClientMode::Parallel, 1s, Clock::duration::zero(),
                          loops);
}

// Checks the address of each target on the way, so callers compare ports alone; the order counts
// in that comparison too.
std::vector<std::uint16_t> target_ports(const WalkPlan& plan) {
    std::vector<std::uint16_t> ports;
    for (const auto& t : plan.targets) {
        EXPECT_EQ(t.address(), address_v4(0xc0000201));
        ports.push_back(t.port());
    }
    return ports;
}

// Behind a port translation the tracers go to the target's ports and carry
// the bouncer's range, as every bouncer expects; what the run finds is named
// by the ports walked, with the bouncer's port beside each.
TEST(walk_plan, a_translated_plan_walks_the_target_ports_and_carries_the_bouncers_range) {
    // The target's last port follows from the length: 8000 + (7002 - 7000) = 8002.
    const auto plan = plan_for({{7000, 7002}, 8000});
    EXPECT_EQ(target_ports(*plan), (std::vector<std::uint16_t>{8000, 8001, 8002}));
    EXPECT_EQ(plan->low, 7000);
    EXPECT_EQ(plan->high, 7002);
    EXPECT_EQ(plan->target_low, 8000);
    EXPECT_EQ(plan->ports(), (WalkPorts{{7000, 7002}, 8000}));
    ASSERT_EQ(plan->tables.size(), 2u);
    EXPECT_EQ(plan->tables[0]->low(), 8000);
    EXPECT_EQ(plan->tables[0]->high(), 8002);

    // The second port answers on one loop, the third is lost on the other.
    plan->results_of(0).ports.on_sent(1);
    plan->results_of(0).ports.on_received(1, 100'000, false);
    plan->results_of(1).ports.on_sent(2);
    plan->results_of(1).ports.on_lost(2, false);
    // Ports are recorded by index from the low end, so index 1 on loop 0 is 8001 and index 2 on
    // loop 1 is 8002; both must show up in one list.
    const RunResults results(plan, WalkerSettings{}, {});
    const std::vector<PortOutcome> outcomes = results.port_outcomes();
    ASSERT_EQ(outcomes.size(), 3u);
    const std::uint16_t ports[] = {8000, 8001, 8002};
    const std::uint16_t bouncer[] = {7000, 7001, 7002};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].port, ports[i]);
        EXPECT_EQ(outcomes[i].bouncer_port, bouncer[i]);
    }
    EXPECT_EQ(outcomes[1].rcvd, 1u);
    EXPECT_EQ(outcomes[2].lost, 1u);
}

TEST(walk_plan, an_untranslated_plan_walks_the_bouncers_ports_and_names_no_bouncer_port) {
    const auto plan = plan_for(WalkPorts::untranslated({7000, 7002}), 1);
    EXPECT_EQ(target_ports(*plan), (std::vector<std::uint16_t>{7000, 7001, 7002}));
    EXPECT_EQ(plan->target_low, 7000);
    const RunResults results(plan, WalkerSettings{}, {});
    for (const PortOutcome& o : results.port_outcomes()) {
        SCOPED_TRACE(o.port);
        EXPECT_FALSE(o.bouncer_port.has_value());
    }
}

TEST(walk_plan, an_empty_range_gives_no_target_even_when_translated) {
    // The high end lies below the low end here, so a length taken as high - low + 1 would be -1;
    // targets and table must both come out empty.
    for (const WalkPorts& ports : {WalkPorts{{5, 3}, 8000}, WalkPorts::untranslated({5, 3})}) {
        SCOPED_TRACE(ports.target_low);
        const auto plan = plan_for(ports, 1);
        EXPECT_TRUE(plan->targets.empty());
        EXPECT_EQ(plan->tables[0]->size(), 0u);
    }
}

}  // namespace
}  // namespace brindel
