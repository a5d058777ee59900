// When and from where a bouncer's reply leaves: the delay and port asks
// against the hold limits and the sockets of the range, the place count of
// the held replies, and the sockets that close only with the last port.

#include "bouncer/reply_route.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t base_port = 6000;
constexpr std::size_t ports = 10;

// The asks a reply says it answered (bytes 30 and 31).
std::uint16_t answered(const std::array<std::byte, extended_size>& reply) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(reply[30]) << 8 | std::to_integer<unsigned>(reply[31]));
}

// A reply already written, answering the source.
std::array<std::byte, extended_size> written_reply() {
    std::array<std::byte, extended_size> reply{};
    reply[28] = std::byte{0xe0};
    reply[29] = std::byte{1};
    reply[31] = std::byte{ask_source};
    return reply;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(reply_route, delays_and_ports_are_answered_within_the_limits_and_refused_beyond_them) {
    struct Case {
        const char* name;
        std::uint16_t asks;
        std::uint32_t delay_ms;
        std::uint16_t reply_port;
        std::chrono::milliseconds delay;  // the route's
        int socket;                       // the route's
        std::uint16_t answered;           // added to ask_source
        std::uint64_t refused;
    };
    constexpr int socket_6003 = 103;
    const Case cases[] = {
        {"no ask of delay or port", ask_source, 500, 6003, 0ms, -1, 0, 0},
        {"a delay of 0 leaves at once, answered", ask_delay, 0, 0, 0ms, -1, ask_delay, 0},
        {"a delay within the limit is held", ask_delay, 500, 0, 500ms, -1, ask_delay, 0},
        {"the limit itself", ask_delay, 1000, 0, 1000ms, -1, ask_delay, 0},
        {"beyond the limit: at once, not answered, refused", ask_delay, 1001, 0, 0ms, -1, 0, 1},
        {"far beyond it", ask_delay, 0xffffffff, 0, 0ms, -1, 0, 1},
        {"another port of the range that has started", ask_other_port, 0, 6003, 0ms, socket_6003, ask_other_port, 0},
        {"the port that took the request", ask_other_port, 0, 6002, 0ms, -1, ask_other_port, 0},
        {"a port of the range that has not started", ask_other_port, 0, 6005, 0ms, -1, 0, 0},
        {"a port outside the range", ask_other_port, 0, 7000, 0ms, -1, 0, 0},
        {"a port below the range", ask_other_port, 0, 5999, 0ms, -1, 0, 0},
        {"both: held, then from another port", ask_delay | ask_other_port, 200, 6003, 200ms, socket_6003,
         ask_delay | ask_other_port, 0},
        {"both, the delay refused", ask_delay | ask_other_port, 2000, 6003, 0ms, socket_6003, ask_other_port, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyRoutes routes(base_port, ports, HoldLimits{1000ms, 8});
        routes.socket_opened(6002, 102);
        routes.socket_opened(6003, socket_6003);
        BouncerCounters counters;
        auto reply = written_reply();
        const ExtensionRequest request{
            .version = 1, .asks = c.asks, .tally_port = 0, .reply_port = c.reply_port, .delay_ms = c.delay_ms};
        const ReplyRoute route = route_reply(3, 6002, request, reply, routes, counters);
        EXPECT_EQ(route.delay, c.delay);
        EXPECT_EQ(route.socket, c.socket);
        EXPECT_EQ(answered(reply), ask_source | c.answered);
        EXPECT_EQ(counters.held_refused.load(), c.refused);
        EXPECT_EQ(routes.held(), route.held() ? 1u : 0u);
        // Nothing else of the reply changes.
        auto expected = written_reply();
        expected[30] = reply[30];
        expected[31] = reply[31];
        EXPECT_EQ(reply, expected);
    }
}

TEST(reply_route, the_process_holds_at_most_its_limit_and_a_sent_reply_gives_its_place_back) {
    ReplyRoutes routes(base_port, ports, HoldLimits{60s, 2});
    BouncerCounters counters;
    const ExtensionRequest request{.version = 1, .asks = ask_delay, .delay_ms = 30000};
    auto hold = [&] {
        auto reply = written_reply();
        const bool held = route_reply(3, 6000, request, reply, routes, counters).held();
        EXPECT_EQ((answered(reply) & ask_delay) != 0, held);
        return held;
    };
    EXPECT_TRUE(hold());
    EXPECT_TRUE(hold());
    EXPECT_FALSE(hold());
    EXPECT_FALSE(hold());
    EXPECT_EQ(routes.held(), 2u);
    EXPECT_EQ(counters.held_refused.load(), 2u);
    routes.hold_done();
    EXPECT_TRUE(hold());
    EXPECT_FALSE(hold());
    EXPECT_EQ(counters.held_refused.load(), 3u);

    ReplyRoutes none(base_port, ports, HoldLimits{60s, 0});
    BouncerCounters refused;
    auto reply = written_reply();
    EXPECT_FALSE(route_reply(3, 6000, request, reply, none, refused).held());
    EXPECT_EQ(refused.held_refused.load(), 1u);
}

// A reply may leave from another port's socket for as long as any port
// serves, so a port that ends does not close its socket; the last one closes them all.
TEST(reply_route, the_sockets_of_the_range_close_together_when_the_last_port_ends) {
    std::array<int, 3> fds{};
    for (int& fd : fds) fd = ::eventfd(0, EFD_CLOEXEC);
    {
        ReplyRoutes routes(base_port, ports, HoldLimits{});
        for (std::size_t i = 0; i < fds.size(); ++i) routes.socket_opened(static_cast<std::uint16_t>(6000 + i), fds[i]);
        routes.socket_closing(6000, fds[0]);
        routes.socket_closing(6002, fds[2]);
        EXPECT_TRUE(is_open(fds[0]));
        EXPECT_TRUE(is_open(fds[2]));
        EXPECT_EQ(routes.socket_of(6000), fds[0]) << "a serving port still sends from it";
        routes.socket_closing(6001, fds[1]);
        for (const int fd : fds) EXPECT_FALSE(is_open(fd));
        for (std::uint16_t port = 6000; port < 6003; ++port) EXPECT_EQ(routes.socket_of(port), -1);

        // A port that starts after the others have ended owns its socket alone.
        const int late = ::eventfd(0, EFD_CLOEXEC);
        routes.socket_opened(6004, late);
        EXPECT_EQ(routes.socket_of(6004), late);
        routes.socket_closing(6004, late);
        EXPECT_FALSE(is_open(late));
    }
    // A socket of a port outside the range is no other port's to use.
    const int outside = ::eventfd(0, EFD_CLOEXEC);
    ReplyRoutes routes(base_port, ports, HoldLimits{});
    routes.socket_opened(7000, outside);
    EXPECT_EQ(routes.socket_of(7000), -1);
    routes.socket_closing(7000, outside);
    EXPECT_FALSE(is_open(outside));
}

TEST(reply_route, a_reply_cut_short_no_longer_answers_its_delay) {
    auto reply = written_reply();
    add_answer(ask_delay | ask_other_port, reply);
    cut_short(reply);
    EXPECT_EQ(answered(reply), ask_source | ask_other_port);
}

// Ports of several sockets (one per loop): a reply from another port leaves
// from that port's socket of the same member as the one that took the
// request, and the sockets close together once every member of every port has ended.
TEST(reply_route, a_reply_from_another_port_leaves_from_its_socket_of_the_same_member) {
    constexpr std::size_t members = 3;
    std::array<int, 6> fds{};
    for (int& fd : fds) fd = ::eventfd(0, EFD_CLOEXEC);
    ReplyRoutes routes(base_port, ports, HoldLimits{}, members);
    for (std::uint16_t m = 0; m < members; ++m) {
        routes.socket_opened(6000, fds[m], m);
        routes.socket_opened(6001, fds[members + m], m);
    }
    for (std::uint16_t m = 0; m < members; ++m) {
        SCOPED_TRACE(m);
        BouncerCounters counters;
        auto reply = written_reply();
        const ExtensionRequest request{.version = 1, .asks = ask_other_port, .reply_port = 6001};
        EXPECT_EQ(route_reply(3, 6000, request, reply, routes, counters, m).socket, fds[members + m]);
        EXPECT_EQ(routes.socket_of(6000, m), fds[m]);
    }
    EXPECT_EQ(routes.socket_of(6001, 7), fds[members]) << "a member the port lacks is its first";
    for (std::uint16_t m = 0; m < members; ++m) routes.socket_closing(6000, fds[m], m);
    routes.socket_closing(6001, fds[members], 0);
    routes.socket_closing(6001, fds[members + 1], 1);
    for (const int fd : fds) EXPECT_TRUE(is_open(fd));
    routes.socket_closing(6001, fds[members + 2], 2);
    for (const int fd : fds) EXPECT_FALSE(is_open(fd));
}

}  // namespace
}  // namespace brindel
