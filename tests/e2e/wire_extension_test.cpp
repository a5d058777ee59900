// Walkers and bouncers of the built program that speak the wire extension
// with ones forced to the plain wire of earlier versions (--plain-wire), both
// ways, on loopback: each pair carries the same traffic, the walker says in
// one line whether the extension is on, and an option that needs the
// extension is refused before any tracer when the bouncer does not answer it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

const std::string key = "5151";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A file name of this process alone: each engine's run of a test is a process of its own.
std::string unique_path(const std::string& name) {
    return testing::TempDir() + "wire_extension_" + std::to_string(getpid()) + "_" + name;
}

std::vector<std::string> bouncer_args(unsigned short port) {
    return {"-s", "-k", key, "-p", std::to_string(port), "-n", "4", "-m", "json", "-i", "200", "127.0.0.1"};
}

std::vector<std::string> walker_args(unsigned short port) {
    return {"-k", key, "-p", std::to_string(port), "-n", "2", "-c", "parallel", "-i", "200", "--duration", "1",
            "127.0.0.1"};
}

// The counts of the walker's totals line (the last line before nothing: the
// standard text form "HH:MM:SS.mmm pkts_sent: N pkts_rcvd: M ...").
std::pair<std::uint64_t, std::uint64_t> sent_and_received(const std::string& out) {
    const auto lines = lines_of(out);
    if (lines.empty()) return {0, 0};
    std::istringstream line(lines.back());
    std::string time, sent_label, rcvd_label;
    std::uint64_t sent = 0, rcvd = 0;
    line >> time >> sent_label >> sent >> rcvd_label >> rcvd;
    return {sent, rcvd};
}

TEST(wire_extension_e2e, walkers_and_bouncers_of_either_wire_carry_the_same_traffic) {
    struct Case {
        const char* name;
        std::vector<std::string> bouncer;
        std::vector<std::string> walker;
        const char* line;
    };
    const Case cases[] = {
        {"both speak the extension", {}, {}, "Wire extension on (version 1)"},
        {"a walker forced to the plain wire, a bouncer that speaks the extension", {}, {"--plain-wire"},
         "Wire extension off: not offered (--plain-wire)"},
        {"a walker that offers the extension, a bouncer forced to the plain wire", {"--plain-wire"}, {},
         "Wire extension off: the bouncer answers only the plain 32-byte wire"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned short port = free_udp_port(4);
        Child bouncer(brindel_exe(), with(bouncer_args(port), c.bouncer));
        ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
        const Exit walker = run_brindel(with(walker_args(port), c.walker), {}, 30s);
        ASSERT_EQ(walker.status, 0) << walker.err;
        EXPECT_NE(walker.err.find(std::string("INFO brindel::walker: ") + c.line + "\n"), std::string::npos)
            << walker.err;
        EXPECT_EQ(walker.err.find("ERROR"), std::string::npos) << walker.err;
        const auto [sent, rcvd] = sent_and_received(walker.out);
        EXPECT_GT(sent, 0u) << walker.out;
        EXPECT_EQ(sent, rcvd) << walker.out;
        bouncer.send_signal(SIGINT);
        EXPECT_EQ(bouncer.wait(10s).status, 0);
    }
}

// The walker learns only from the probe's reply that the bouncer lacks the
// extension; it stops there, as for a refused command line, having started
// no session; its summary says why.
TEST(wire_extension_e2e, an_option_that_needs_the_extension_is_refused_before_the_walk) {
    const unsigned short port = free_udp_port(4);
    Child bouncer(brindel_exe(), with(bouncer_args(port), {"--plain-wire"}));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const std::string summary = unique_path("refused.json");
    std::filesystem::remove(summary);
    for (const char* option : {"--nat-check", "--loss-direction"}) {
        SCOPED_TRACE(option);
        const Exit walker = run_brindel(with(walker_args(port), {option, "--summary", summary}), {}, 30s);
        EXPECT_EQ(walker.status, 2) << walker.err;
        const std::string refusal = std::string("ERROR brindel::walker: ") + option +
                                    " needs the wire extension, which the bouncer at 127.0.0.1:" +
                                    std::to_string(port) +
                                    " does not answer (the bouncer answers only the plain 32-byte wire); it may be "
                                    "of an earlier version or run with --plain-wire\n";
        EXPECT_NE(walker.err.find(refusal), std::string::npos) << walker.err;
        EXPECT_EQ(walker.out, "") << "no report line: no session ran";
        std::ifstream file(summary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        rapidjson::Document d;
        d.Parse(text.c_str());
        ASSERT_TRUE(d.IsObject() && d.HasMember("early_exit")) << text;
        EXPECT_EQ(d["early_exit"]["status"].GetUint(), 2u);
        EXPECT_EQ("ERROR brindel::walker: " + std::string(d["early_exit"]["reason"].GetString()) + "\n", refusal);
        std::filesystem::remove(summary);
    }
    bouncer.send_signal(SIGINT);
    const Exit b = bouncer.wait(10s);
    // Only the two probes reached it.
    rapidjson::Document totals;
    const auto lines = lines_of(b.out);
    ASSERT_FALSE(lines.empty());
    totals.Parse(lines.back().c_str());
    ASSERT_TRUE(totals.IsObject() && totals.HasMember("pkts_rcvd")) << b.out;
    EXPECT_EQ(totals["pkts_rcvd"].GetUint64(), 2u);
}

// On loopback nothing translates and nothing is lost: the NAT check says so,
// the bouncer saw every one of its questions, and no port needs asking about.
TEST(wire_extension_e2e, the_nat_check_and_the_loss_direction_on_loopback) {
    const unsigned short port = free_udp_port(4);
    Child bouncer(brindel_exe(), bouncer_args(port));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const std::string summary = unique_path("loopback.json");
    const Exit walker =
        run_brindel(with(walker_args(port), {"--nat-check", "--loss-direction", "-m", "json", "--summary", summary}),
                    {}, 30s);
    ASSERT_EQ(walker.status, 0) << walker.err;
    bouncer.send_signal(SIGINT);
    const Exit b = bouncer.wait(10s);
    ASSERT_EQ(b.status, 0) << b.err;
    for (const char* line : {"NAT: none, the bouncer saw this host's own addresses and ports",
                             "Loss direction: no port lost tracers"}) {
        EXPECT_NE(walker.err.find(std::string("\"message\":\"") + line + "\""), std::string::npos) << walker.err;
    }

    rapidjson::Document s;
    std::ifstream file(summary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    s.Parse(text.c_str());
    ASSERT_TRUE(s.IsObject()) << text;
    EXPECT_EQ(s["extension_version"].GetUint(), 1u);
    const auto& nat = s["nat_check"];
    EXPECT_FALSE(nat["nat"].GetBool());
    EXPECT_TRUE(nat["ports_preserved"].GetBool());
    EXPECT_STREQ(nat["mapping"].GetString(), "endpoint-independent");
    ASSERT_EQ(nat["ports"].Size(), 4u);
    EXPECT_EQ(nat["requests"].GetUint64(), 16u);
    EXPECT_EQ(nat["replies"].GetUint64(), 16u);
    ASSERT_EQ(nat["observations"].Size(), 16u);
    for (const auto& o : nat["observations"].GetArray()) {
        EXPECT_STREQ(o["local"].GetString(), o["seen"].GetString());
        EXPECT_EQ(std::string(o["local"].GetString()).rfind("127.0.0.1:", 0), 0u);
    }
    EXPECT_TRUE(s["loss_direction"]["asked_through"].IsNull());
    EXPECT_EQ(s["loss_direction"]["queries"].GetUint64(), 0u);

    // The bouncer took the tracers, the probe and the sixteen questions.
    rapidjson::Document totals;
    totals.Parse(lines_of(b.out).back().c_str());
    ASSERT_TRUE(totals.IsObject()) << b.out;
    EXPECT_EQ(totals["pkts_rcvd"].GetUint64(), s["totals"]["pkts_sent"].GetUint64() + 1 + 16);
    EXPECT_EQ(totals["pkts_sent"].GetUint64(), totals["pkts_rcvd"].GetUint64());
    std::filesystem::remove(summary);
}

}  // namespace
}  // namespace brindel::test
