// The bouncer's table of walker counts on its own: bounded by its slots, a
// new address taking the place of the one that began longest ago, and counts
// that another thread reads while the port's thread writes them.

#include "bouncer/walker_tally.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace brindel {
namespace {

sockaddr_storage address(const std::string& text, std::uint16_t port = 40000) {
    sockaddr_storage s{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
    return s;
}

TEST(walker_tally, holds_eight_addresses_and_a_ninth_takes_the_place_of_the_first_to_begin) {
    WalkerTally tally(4);
    ASSERT_TRUE(tally.ready());
    for (int i = 1; i <= 9; ++i) {
        const sockaddr_storage walker = address("192.0.2." + std::to_string(i));
        ASSERT_TRUE(tally.begin(walker));
        for (int n = 0; n < i; ++n) tally.count(2, walker, 0, 0);
    }
    EXPECT_EQ(tally.read(2, address("192.0.2.1")), TallyCounts{});
    for (int i = 2; i <= 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tally.read(2, address("192.0.2." + std::to_string(i), 1)),
                  (TallyCounts{true, static_cast<std::uint32_t>(i), 0}));
    }
    // Beginning again keeps the slot and starts its counts afresh; the oldest
    // begin is now the second address's.
    ASSERT_TRUE(tally.begin(address("192.0.2.2")));
    EXPECT_EQ(tally.read(2, address("192.0.2.2")), (TallyCounts{true, 0, 0}));
    ASSERT_TRUE(tally.begin(address("192.0.2.10")));
    EXPECT_EQ(tally.read(2, address("192.0.2.3")), TallyCounts{});
    EXPECT_EQ(tally.read(2, address("192.0.2.2")), (TallyCounts{true, 0, 0}));
    // Ports beyond the table count nothing and read as none.
    tally.count(4, address("192.0.2.2"), 0, 0);
    EXPECT_EQ(tally.read(4, address("192.0.2.2")), TallyCounts{});
}

// The port's loop counts while another loop reads and a third begins other
// addresses: what is read never goes back, never passes what was counted,
// and ends at the whole count. Every request comes with one more drop than
// the last, so that drops read from a later request than the count would show
// at once: the drops read are never newer than the count.
TEST(walker_tally, reads_on_another_thread_see_the_counts_grow_to_their_total) {
    WalkerTally tally(2);
    const sockaddr_storage walker = address("198.51.100.9");
    ASSERT_TRUE(tally.begin(walker));
    constexpr std::uint32_t total = 1000000;
    std::atomic<std::uint32_t> written{0};
    std::atomic<bool> done{false};
    // The counts start once this thread reads, so that the reads overlap them.
    std::atomic<bool> reading{false};
    std::thread port([&] {
        while (!reading.load(std::memory_order_acquire)) std::this_thread::yield();
        for (std::uint32_t n = 1; n <= total; ++n) {
            tally.count(1, walker, 0, n);
            written.store(n, std::memory_order_release);
        }
        done.store(true, std::memory_order_release);
    });
    std::thread others([&] {
        for (int i = 0; !done.load(std::memory_order_acquire) && i < 100000; ++i) {
            tally.begin(address("203.0.113." + std::to_string(i % 7 + 1)));
        }
    });
    std::uint32_t last = 0;
    bool ordered = true;
    bool bounded = true;
    std::uint64_t newer_drops = 0;
    std::uint64_t reads = 0;
    reading.store(true, std::memory_order_release);
    while (!done.load(std::memory_order_acquire)) {
        const TallyCounts now = tally.read(1, walker);
        const std::uint32_t most = written.load(std::memory_order_acquire);
        ordered = ordered && now.counted && now.received >= last;
        bounded = bounded && now.received <= most + 1;
        // The first request's drops (1) are the base: n requests read with their own drops give n - 1.
        if (now.received > 0 && now.local_drops > now.received - 1) ++newer_drops;
        last = now.received;
        ++reads;
    }
    port.join();
    others.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(bounded);
    EXPECT_EQ(newer_drops, 0u) << "of " << reads << " reads";
    EXPECT_EQ(tally.read(1, walker), (TallyCounts{true, total, total - 1}));
}

// A port of several sockets keeps counts per socket, each written by its own
// loop; a read sums them, each socket's drops since its own first count.
TEST(walker_tally, a_port_of_several_sockets_reads_as_the_sum_of_its_sockets) {
    WalkerTally tally(3, 4);
    const sockaddr_storage walker = address("203.0.113.4");
    ASSERT_TRUE(tally.begin(walker));
    tally.count(1, walker, 0, 100, 0);
    tally.count(1, walker, 0, 103, 0);
    tally.count(1, walker, 0, 7, 2);
    tally.count(1, walker, 0, 9, 2);
    tally.count(1, walker, 0, 9, 2);
    tally.count(2, walker, 0, 50, 3);
    // A member beyond the port's counts as its first.
    tally.count(0, walker, 0, 0, 9);
    EXPECT_EQ(tally.read(1, walker), (TallyCounts{true, 5, 5}));
    EXPECT_EQ(tally.read(2, walker), (TallyCounts{true, 1, 0}));
    EXPECT_EQ(tally.read(0, walker), (TallyCounts{true, 1, 0}));
    // A new begin starts every socket's counts afresh.
    ASSERT_TRUE(tally.begin(walker));
    tally.count(1, walker, 0, 200, 1);
    EXPECT_EQ(tally.read(1, walker), (TallyCounts{true, 1, 0}));
}

}  // namespace
}  // namespace brindel
