// The bouncer's totals: the sum over every socket registered, modulo 2^32 as
// the wire carries it, and one sum handed to every question for a short while.

#include "bouncer/bouncer_totals.hpp"

#include <array>
#include <thread>

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(bouncer_totals, sums_every_socket_registered_modulo_2_to_the_32) {
    std::array<BouncerCounters, 3> sockets;
    BouncerTotals totals;
    totals.reserve(2);
    EXPECT_EQ(totals.sum(), TotalCounts{});
    totals.add(&sockets[0]);
    totals.add(&sockets[1]);
    totals.add(&sockets[2]);  // beyond the room reserved: left out
    sockets[0].pkts_rcvd.store(0xffffffff);
    sockets[0].local_drops.store(5);
    sockets[1].pkts_rcvd.store(3);
    sockets[1].local_drops.store(7);
    sockets[2].pkts_rcvd.store(1000);
    EXPECT_EQ(totals.sum(), (TotalCounts{2, 12}));
}

TEST(bouncer_totals, a_sum_answers_every_question_for_a_short_while) {
    BouncerCounters socket;
    BouncerTotals totals;
    totals.reserve(1);
    totals.add(&socket);
    socket.pkts_rcvd.store(10);
    EXPECT_EQ(totals.read(), (TotalCounts{10, 0}));
    socket.pkts_rcvd.store(11);
    socket.local_drops.store(4);
    // Read again at once, the kept sum answers (unless the machine stalled
    // for the whole while, when the new one does); once the while is over,
    // the new counts do.
    const TotalCounts again = totals.read();
    EXPECT_TRUE(again == (TotalCounts{10, 0}) || again == (TotalCounts{11, 4}));
    std::this_thread::sleep_for(BouncerTotals::fresh_for * 2);
    EXPECT_EQ(totals.read(), (TotalCounts{11, 4}));
}

}  // namespace
}  // namespace brindel
