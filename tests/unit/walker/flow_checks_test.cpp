// The walker's checks of the firewall's flow state, against a fake bouncer on
// loopback whose script plays the firewall too: the filtering check's
// requests, retries and findings, and the state-timeout measurement's rounds,
// fresh sockets and brackets against a scripted timeout, its refusal when the
// bouncer sends a held reply at once, and its early end with the run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "fake_bouncer.hpp"
#include "runtime/runtime.hpp"
#include "waiting.hpp"
#include "walker/filtering_check.hpp"
#include "walker/state_timeout_check.hpp"
#include "wire/extension.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using namespace brindel::test;
using boost::asio::ip::udp;
using std::chrono::milliseconds;

const udp::endpoint probe_local(boost::asio::ip::address_v4::loopback(), 0);

// The extended reply a bouncer of this version gives to `seen`, answering `asks`.
std::vector<std::byte> extended_reply(const Seen& seen, std::uint16_t asks) {
    std::vector<std::byte> bytes = seen.bytes;
    bytes.resize(extended_size);
    ExtensionReply reply;
    reply.asks = asks;
    write_reply_extension(reply, std::span<std::byte, extended_size>(bytes.data(), extended_size));
    return bytes;
}

// The request's ask and the milliseconds it names (bytes 30..31 and 36..39).
std::uint16_t asks_of(const Seen& seen) {
    if (seen.bytes.size() < extended_size) return 0;
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(seen.bytes[30]) << 8 |
                                      std::to_integer<unsigned>(seen.bytes[31]));
}

std::uint32_t delay_of(const Seen& seen) {
    std::uint32_t ms = 0;
    for (std::size_t i = 36; i < 40; ++i) ms = (ms << 8) | std::to_integer<std::uint32_t>(seen.bytes[i]);
    return ms;
}

FilteringCheck run_filtering(FakeBouncer& bouncer, std::uint64_t key, const WalkPorts& walk) {
    std::optional<Result<FilteringCheck>> out;
    const JoinHandle task = spawn([&](TaskId) -> Task {
        out.emplace(co_await check_filtering(probe_local, boost::asio::ip::address_v4::loopback(), walk,
                                             bouncer.port(), key, 300ms));
    });
    wait_task(task, 20s);
    EXPECT_TRUE(out && *out);
    return out && *out ? out->value() : FilteringCheck{};
}

// The fake bouncer's two ports as a range, its spare being the other port asked.
WalkPorts untranslated_walk(const FakeBouncer& bouncer) {
    const std::uint16_t port = bouncer.port();
    return WalkPorts::untranslated({port, static_cast<std::uint16_t>(port + 1)});
}

TEST(flow_checks, the_filtering_check_asks_the_port_then_another_and_judges_what_came_in) {
    struct Case {
        const char* name;
        // Whether the fake bouncer answers the control, and how it answers the ask for another port.
        bool control;
        enum { Moved, Nothing, Declined, MovedThroughTheFlow } other;
        // Whether a port translation leads from the port walked to the bouncer's 12000-12199.
        bool translated;
        Filtering judged;
        std::uint64_t requests;
        std::uint64_t replies;
    };
    const Case cases[] = {
        {"the reply from the other port comes in", true, Case::Moved, false,
         Filtering::EndpointIndependentOrAddressDependent, 2, 2},
        {"it never comes: asked three times", true, Case::Nothing, false, Filtering::AddressAndPortDependent, 4, 1},
        {"the bouncer answers from the port asked", true, Case::Declined, false, Filtering::Unknown, 2, 2},
        {"no reply to the control: the other port is not asked", false, Case::Moved, false, Filtering::Unknown, 3, 0},
        {"behind a port translation the reply from the other port comes in", true, Case::Moved, true,
         Filtering::EndpointIndependentOrAddressDependent, 2, 2},
        {"a reply said to be moved that comes through the flow shows nothing", true, Case::MovedThroughTheFlow, true,
         Filtering::Unknown, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t key = fresh_key();
        FakeBouncer bouncer(key, [&c](const Seen& s) -> std::vector<Answer> {
            if (asks_of(s) == 0) {
                if (!c.control) return {};
                return {reply_to(s.datagram)};
            }
            if ((asks_of(s) & ask_other_port) == 0) return {};
            switch (c.other) {
            case Case::Moved: return {Answer{extended_reply(s, ask_other_port), true}};
            case Case::MovedThroughTheFlow: return {Answer{extended_reply(s, ask_other_port), false}};
            case Case::Declined: return {Answer{extended_reply(s, 0), false}};
            case Case::Nothing: return {};
            }
            return {};
        });
        // Behind the translation the port walked leads to the bouncer's 12000,
        // whose other port, asked by its own number, is 12001.
        const WalkPorts walk = c.translated ? WalkPorts{{12000, 12199}, bouncer.port()} : untranslated_walk(bouncer);
        const std::uint16_t reached = c.translated ? 12000 : bouncer.port();
        const std::uint16_t asked = static_cast<std::uint16_t>(reached + 1);
        const FilteringCheck check = run_filtering(bouncer, key, walk);
        EXPECT_EQ(judge_filtering(check), c.judged);
        EXPECT_EQ(check.sent_to, bouncer.port());
        EXPECT_EQ(check.reached, reached);
        EXPECT_EQ(check.reply_port, asked);
        EXPECT_EQ(check.requests, c.requests);
        EXPECT_EQ(check.replies, c.replies);
        // One socket, whatever was asked, and the request for another port names it by the bouncer's number.
        std::set<std::uint16_t> sources;
        for (const Seen& s : bouncer.seen()) {
            sources.insert(s.from_port);
            if (asks_of(s) != 0) {
                EXPECT_EQ(s.bytes.size(), extended_size);
                EXPECT_EQ(std::to_integer<unsigned>(s.bytes[34]) << 8 | std::to_integer<unsigned>(s.bytes[35]), asked);
            }
        }
        EXPECT_EQ(sources.size(), 1u);
    }
}

TEST(flow_checks, the_filtering_ports_follow_the_translation_to_the_bouncers_numbers) {
    struct Case {
        const char* name;
        WalkPorts walk;
        std::uint16_t port;
        std::uint16_t reached;
        std::uint16_t reply_port;
    };
    const Case cases[] = {
        {"no translation", WalkPorts::untranslated({7000, 7019}), 7000, 7000, 7001},
        {"8000-8199 onto 12000-12199", WalkPorts{{12000, 12199}, 8000}, 8000, 12000, 12001},
        {"the top of the range asks the port below", WalkPorts{{12000, 12199}, 8000}, 8199, 12199, 12198},
        {"a range of one port has no other", WalkPorts{{12000, 12000}, 8000}, 8000, 12000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FilteringCheck check = filtering_ports(c.walk, c.port);
        EXPECT_EQ(check.sent_to, c.port);
        EXPECT_EQ(check.reached, c.reached);
        EXPECT_EQ(check.reply_port, c.reply_port);
    }
}

// A firewall played by the script: a held reply comes in when the flow's
// idle time is below the kind's timeout, and never otherwise; a flow that
// sent tracers first is established.
struct ScriptedFirewall {
    ScriptedFirewall(milliseconds u, milliseconds e) : unreplied(u), established(e) {}
    milliseconds unreplied;
    milliseconds established;
    std::mutex mutex;
    std::set<std::uint16_t> exchanged;   // source ports that sent tracers
    std::vector<std::uint16_t> sources;  // of every held request, in order

    std::vector<Answer> operator()(const Seen& s) {
        std::lock_guard lock(mutex);
        if (asks_of(s) == 0) {
            exchanged.insert(s.from_port);
            return {reply_to(s.datagram)};
        }
        sources.push_back(s.from_port);
        const milliseconds idle(delay_of(s));
        const milliseconds timeout = exchanged.count(s.from_port) != 0 ? established : unreplied;
        if (idle >= timeout) return {};
        return {Answer{extended_reply(s, ask_delay), false, idle}};
    }
};

std::optional<Result<StateTimeoutRun>> run_measurement(FakeBouncer& bouncer, std::uint64_t key, milliseconds longest,
                                                       std::chrono::milliseconds end_after = 0ms) {
    std::optional<Result<StateTimeoutRun>> out;
    const JoinHandle task = spawn([&](TaskId) -> Task {
        InterruptListener ending(co_await boost::asio::this_coro::executor);
        if (end_after > 0ms) {
            spawn([&ending, end_after](TaskId) -> Task {
                co_await sleep_for(end_after);
                ending.interrupt();
            });
        }
        StateTimeoutSetup setup;
        setup.probe_local = probe_local;
        setup.bouncer = boost::asio::ip::address_v4::loopback();
        setup.port = bouncer.port();
        setup.key = key;
        setup.longest = longest;
        setup.wait = 1s;
        out.emplace(co_await measure_state_timeout(setup, ending));
    });
    wait_task(task, 60s);
    return out;
}

TEST(flow_checks, the_state_timeout_brackets_each_kind_within_its_resolution_in_a_few_rounds) {
    const std::uint64_t key = fresh_key();
    ScriptedFirewall firewall(700ms, 1300ms);
    FakeBouncer bouncer(key, [&firewall](const Seen& s) { return firewall(s); });
    // 24 flows over 4 s are 167 ms apart, wider than the resolution: a second round narrows them.
    const auto out = run_measurement(bouncer, key, 4000ms);
    ASSERT_TRUE(out && *out) << (out ? out->error() : "did not end");
    const StateTimeoutRun& run = out->value();
    EXPECT_FALSE(run.refused);
    const StateTimeout& m = run.measured;
    for (const FlowKind kind : flow_kinds) {
        SCOPED_TRACE(to_string(kind));
        const milliseconds setting = kind == FlowKind::Unreplied ? firewall.unreplied : firewall.established;
        const StateBracket& b = m.of(kind);
        const auto gone = gone_by(m, kind);
        ASSERT_TRUE(gone);
        EXPECT_LT(b.kept(), setting);
        EXPECT_GE(*gone, setting);
        EXPECT_LE(*gone - b.kept(), resolution_at(*gone));
        EXPECT_EQ(b.contradicted(), 0u);
    }
    EXPECT_EQ(m.rounds, 2u);
    EXPECT_EQ(m.void_flows, 0u);
    EXPECT_FALSE(m.cut_short);
    EXPECT_GT(m.round_trip, 0us);
    // Every held request came from a socket of its own.
    std::lock_guard lock(firewall.mutex);
    std::set<std::uint16_t> distinct(firewall.sources.begin(), firewall.sources.end());
    EXPECT_EQ(distinct.size(), firewall.sources.size());
    EXPECT_GE(firewall.sources.size(), 2 * flows_per_round);
}

TEST(flow_checks, a_bouncer_that_sends_a_held_reply_at_once_refuses_the_measurement) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, [](const Seen& s) -> std::vector<Answer> {
        if (asks_of(s) == 0) return {reply_to(s.datagram)};
        return {Answer{extended_reply(s, 0), false}};
    });
    const auto out = run_measurement(bouncer, key, 30000ms);
    ASSERT_TRUE(out && *out);
    ASSERT_TRUE(out->value().refused);
    EXPECT_NE(out->value().refused->find("sent at once a reply it was asked to hold for"), std::string::npos)
        << *out->value().refused;
}

TEST(flow_checks, the_measurement_ends_with_the_run_and_says_it_was_cut_short) {
    const std::uint64_t key = fresh_key();
    ScriptedFirewall firewall(30000ms, 30000ms);
    FakeBouncer bouncer(key, [&firewall](const Seen& s) { return firewall(s); });
    // Flows a second apart: the first has come back when the run ends.
    const auto out = run_measurement(bouncer, key, 24000ms, 2500ms);
    ASSERT_TRUE(out && *out);
    const StateTimeout& m = out->value().measured;
    EXPECT_TRUE(m.cut_short);
    EXPECT_EQ(m.rounds, 1u);
    // What came in before the end counts; nothing was seen to lose its state.
    EXPECT_GT(m.of(FlowKind::Unreplied).flows(), 0u);
    EXPECT_FALSE(m.of(FlowKind::Unreplied).gone());
}

// The live line of a round counts its flows judged and the whole seconds
// gone, against the latest the round can end, rounded up.
TEST(flow_checks, the_live_line_of_a_round_tells_how_far_it_has_come) {
    struct Case {
        std::uint32_t round;
        std::size_t judged;
        std::chrono::milliseconds elapsed;
        std::chrono::milliseconds longest;
        const char* text;
    };
    const Case cases[] = {
        {1, 0, 0ms, 19000ms, "State timeout round 1: 0 of 48 flows judged, 0 s of at most 19 s"},
        {2, 30, 5900ms, 18400ms, "State timeout round 2: 30 of 48 flows judged, 5 s of at most 19 s"},
        {3, 47, 20100ms, 19000ms, "State timeout round 3: 47 of 48 flows judged, 20 s of at most 20 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(round_progress_text(c.round, c.judged, 48, c.elapsed, c.longest), c.text);
    }
}

}  // namespace
}  // namespace brindel
