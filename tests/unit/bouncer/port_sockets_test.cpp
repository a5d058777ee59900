// How many sockets serve each port and on which loop each runs: one per loop
// as far as the open-files limit allows, and never two sockets of one port
// on one loop while there are loops enough.

#include "bouncer/port_sockets.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(port_sockets, one_socket_per_loop_as_far_as_the_open_files_allow) {
    struct Case {
        std::size_t loops;
        std::size_t ports;
        std::uint64_t open_files;
        std::size_t members;
        bool limited;
    };
    // files_kept_back(4) = 272, files_kept_back(15) = 316, files_kept_back(1) = 260.
    const Case cases[] = {
        {4, 20, 1024, 4, false},          // 20 x 4 = 80 of 752
        {15, 20, 20000, 15, false},
        {1, 15000, 20000, 1, false},      // one loop: one socket, limit or not
        {15, 15000, 20000, 1, true},      // (20000 - 316) / 15000 = 1
        {15, 5000, 20000, 3, true},       // (20000 - 316) / 5000 = 3
        {4, 100, 672, 4, false},          // exactly 400 left for 100 ports
        {4, 100, 671, 3, true},
        {4, 1000, 100, 1, true},          // fewer files than kept back: still one
        {0, 10, 1024, 1, false},          // no loops is taken as one
        {4, 0, 1024, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.loops) + " loops, " + std::to_string(c.ports) + " ports, " +
                     std::to_string(c.open_files) + " files");
        const PortSockets planned = plan_port_sockets(c.loops, c.ports, c.open_files);
        EXPECT_EQ(planned.members, c.members);
        EXPECT_EQ(planned.limited, c.limited);
    }
}

TEST(port_sockets, the_sockets_of_a_port_run_on_different_loops_and_ports_take_turns) {
    // One per loop: member m on loop m, for every port.
    for (std::size_t index = 0; index < 5; ++index) {
        for (std::size_t m = 0; m < 4; ++m) EXPECT_EQ(loop_of(index, m, 4, 4), m);
    }
    // One per port: the ports in turn, as a bouncer of one socket per port always did.
    for (std::size_t index = 0; index < 9; ++index) EXPECT_EQ(loop_of(index, 0, 1, 4), index % 4);
    // Two of four loops per port: each port's two on different loops, every loop as busy.
    std::multiset<std::size_t> used;
    for (std::size_t index = 0; index < 6; ++index) {
        EXPECT_NE(loop_of(index, 0, 2, 4), loop_of(index, 1, 2, 4));
        for (std::size_t m = 0; m < 2; ++m) used.insert(loop_of(index, m, 2, 4));
    }
    for (std::size_t loop = 0; loop < 4; ++loop) EXPECT_EQ(used.count(loop), 3u);
}

}  // namespace
}  // namespace brindel
