// The rule by which Safe-mode walks teach the controller which ports are
// blocked, as tables of reported walks over the ports 6000 to 6009.

#include "walker/known_blocked.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using Ports = std::vector<std::uint16_t>;

// One reported walk: the ports whose tracer was lost, those refused (no
// answer, no loss), and those the session found unanswered in its walk
// before as well.
struct Reported {
    Ports lost;
    Ports refused = {};
    Ports blocked = {};
};

Walk walk_of(const Reported& r) {
    Walk w;
    w.lost_ports = r.lost;
    w.blocked_ports = r.blocked;
    w.unanswered_ports = r.lost;
    w.unanswered_ports.insert(w.unanswered_ports.end(), r.refused.begin(), r.refused.end());
    w.unanswered_ports.insert(w.unanswered_ports.end(), r.blocked.begin(), r.blocked.end());
    std::sort(w.unanswered_ports.begin(), w.unanswered_ports.end());
    w.unanswered_ports.erase(std::unique(w.unanswered_ports.begin(), w.unanswered_ports.end()),
                             w.unanswered_ports.end());
    // The session's own count: its losses on ports that answered in its walk before.
    w.drops = static_cast<std::uint64_t>(std::count_if(r.lost.begin(), r.lost.end(), [&](std::uint16_t p) {
        return std::find(r.blocked.begin(), r.blocked.end(), p) == r.blocked.end();
    }));
    return w;
}

// A first session that loses 6003 and 6007 in both of its walks, its second
// one clean by its own count.
const Reported first_of_two_blocked = {{6003, 6007}};
const Reported second_of_two_blocked = {{6003, 6007}, {}, {6003, 6007}};

struct Case {
    const char* name;
    std::vector<Reported> walks;  // in the order they are reported
    // How the last walk is judged, and what is known after it.
    std::uint64_t drops;
    Ports forgiven;
    Ports now_blocked;
    Ports answering;
    Ports known;
};

TEST(known_blocked, walks_teach_which_losses_hold_back_the_next_session) {
    const Case cases[] = {
        {"nothing is known before the first walk: every loss counts",
         {first_of_two_blocked},
         2, {}, {}, {}, {}},
        {"ports a session got no answer from in two walks in a row become known blocked",
         {first_of_two_blocked, second_of_two_blocked},
         0, {}, {6003, 6007}, {}, {6003, 6007}},
        {"a later session's first walk that loses only on known-blocked ports has no drops",
         {first_of_two_blocked, second_of_two_blocked, {{6003, 6007}}},
         0, {6003, 6007}, {}, {}, {6003, 6007}},
        {"a loss on a port that is not known blocked still counts",
         {first_of_two_blocked, second_of_two_blocked, {{6003, 6005, 6007}}},
         1, {6003, 6007}, {}, {}, {6003, 6007}},
        {"losses of two sessions' first walks on one port do not make it known blocked",
         {{{6004}}, {{6004}}},
         1, {}, {}, {}, {}},
        {"a port that answered once is lossy, not blocked, even when a session then gets no answer there twice",
         {{{}}, {{6005}}, {{6005}, {}, {6005}}, {{6005}}},
         1, {}, {}, {}, {}},
        {"a known-blocked port that answers is known blocked no longer",
         {first_of_two_blocked, second_of_two_blocked, {{6003}}},
         0, {6003}, {}, {6007}, {6003}},
        {"and its losses count again afterwards",
         {first_of_two_blocked, second_of_two_blocked, {{6003}}, {{6003, 6007}}},
         1, {6003}, {}, {}, {6003}},
        {"a refusal is no answer: a known-blocked port that refuses stays known blocked",
         {first_of_two_blocked, second_of_two_blocked, {{6007}, {6003}}},
         0, {6007}, {}, {}, {6003, 6007}},
        {"refused in one walk and lost in the next (rate-limited ICMP) is unanswered walk after walk",
         {{{6002}, {6004}}, {{6004}, {}, {6004}}, {{6004}}},
         0, {6004}, {}, {}, {6004}},
        {"a session's loss on a port it found blocked itself is no drop, known or not",
         {{{6001}}, {{6001, 6008}, {}, {6001}}},
         1, {}, {6001}, {}, {6001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KnownBlocked known(6000, 6009);
        WalkJudgement last;
        for (const Reported& r : c.walks) last = known.judge(walk_of(r));
        EXPECT_EQ(last.drops, c.drops);
        EXPECT_EQ(last.forgiven, c.forgiven);
        EXPECT_EQ(last.now_blocked, c.now_blocked);
        EXPECT_EQ(last.answering, c.answering);
        EXPECT_EQ(known.ports(), c.known);
        for (std::uint16_t port = 6000; port <= 6009; ++port) {
            EXPECT_EQ(known.known(port), std::find(c.known.begin(), c.known.end(), port) != c.known.end()) << port;
        }
    }
}

// Ports outside the range, which no session of the run walks, teach nothing.
TEST(known_blocked, ports_outside_the_range_are_never_known_blocked) {
    KnownBlocked known(6000, 6001);
    for (int i = 0; i < 2; ++i) known.judge(walk_of({{5999, 6002}, {}, {5999, 6002}}));
    EXPECT_EQ(known.ports(), Ports{});
    EXPECT_FALSE(known.known(5999));
    EXPECT_FALSE(known.known(6002));
}

}  // namespace
}  // namespace brindel
