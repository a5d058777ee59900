// The walker's checks of the firewall's flow state (--filtering-check,
// --state-timeout) with a bouncer of the built program on loopback, where
// nothing filters and no state goes: what the verdict block and the summary
// say, and the refusals when the bouncer speaks only the plain wire or will
// not hold the replies the measurement asks for.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

// Both sides get this key through -k, so the walker's packets and the bouncer's belong to one run.
const std::string key = "7171";

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The four ports from `port` up match what the tests reserve with free_udp_port(4). With -m json
// the statistics on standard output can be parsed, and their first "pkts_rcvd" serves the tests as
// the sign that the bouncer is up.
std::vector<std::string> bouncer_args(unsigned short port) {
    return {"-s", "-k", key, "-p", std::to_string(port), "-n", "4", "-m", "json", "-i", "200", "127.0.0.1"};
}

std::vector<std::string> walker_args(unsigned short port) {
    return {"-k", key, "-p", std::to_string(port), "-n", "2", "-c", "parallel", "-i", "200", "--duration", "1",
            "127.0.0.1"};
}

// A missing or malformed file does not throw here: the parse fails and the document stays null.
// Callers must therefore check IsObject before they index it, since rapidjson asserts on a member
// that is not there.
rapidjson::Document read_json(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document d;
    d.Parse(text.str().c_str());
    return d;
}

// Ends the bouncer, so it comes after the last walker of a test. The totals are taken from the
// last '{' of standard output to its end, which works as long as the totals object has no object
// nested in it. With no '{' at all, substr throws std::out_of_range and the test fails.
rapidjson::Document bouncer_totals(Child& bouncer) {
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    rapidjson::Document totals;
    totals.Parse(e.out.substr(e.out.rfind('{')).c_str());
    return totals;
}

TEST(flow_checks_e2e, without_a_firewall_a_reply_from_another_port_comes_in_and_no_state_goes) {
    const unsigned short port = free_udp_port(4);
    Child bouncer(brindel_exe(), bouncer_args(port));
    // A walker started before the bouncer listens could lose its probe and fail for a reason the
    // test is not about.
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    // The port in the name keeps runs at the same time apart, and removing a leftover file makes
    // sure that what is read below was written by this walker.
    const std::string summary = testing::TempDir() + "flow_checks_e2e_" + std::to_string(port) + ".json";
    std::filesystem::remove(summary);
    const Exit walker = run_brindel(
        with(walker_args(port), {"--filtering-check", "--state-timeout", "2", "--summary", summary}), {}, 60s);
    ASSERT_EQ(walker.status, 0) << walker.err;
    // The status is asserted first, because without the heading find gives npos and substr throws
    // instead of showing the log.
    const std::string block = walker.err.substr(walker.err.find("Verdicts for 4 ports"));
    // The whole block is matched as one string, so the order of the three lines counts too.
    // Loopback drops no state, so a measurement asked for 2 s can give just a lower bound, ">=
    // 2.00 s", for both kinds of flow.
    EXPECT_NE(block.find("\nFiltering: endpoint-independent or address-dependent (a reply from port " +
                         std::to_string(port + 1) +
                         ", which this flow never sent to, came in; telling the two apart needs a second bouncer "
                         "address)\n"
                         "State timeout, unreplied: state kept for >= 2.00 s, not gone by then (the longest idle "
                         "time asked)\n"
                         "State timeout, established: state kept for >= 2.00 s, not gone by then (the longest "
                         "idle time asked)\n"),
              std::string::npos)
        << block;

    const rapidjson::Document d = read_json(summary);
    // An ASSERT, not an EXPECT: the lines below index these members.
    ASSERT_TRUE(d.IsObject() && d.HasMember("filtering") && d.HasMember("state_timeout"));
    EXPECT_STREQ(d["filtering"]["behaviour"].GetString(), "endpoint-independent-or-address-dependent");
    // The `1u` makes the sum unsigned, like GetUint's result; `port + 1` would be an int and the
    // comparison one of mixed signs.
    EXPECT_EQ(d["filtering"]["reply_port"].GetUint(), port + 1u);
    for (const char* kind : {"unreplied", "established"}) {
        SCOPED_TRACE(kind);
        // Comparing doubles for equality holds here because 2.0 has an exact binary form. The null
        // in gone_s is the JSON counterpart of "not gone by then".
        EXPECT_EQ(d["state_timeout"][kind]["kept_s"].GetDouble(), 2.0);
        EXPECT_TRUE(d["state_timeout"][kind]["gone_s"].IsNull());
        EXPECT_EQ(d["state_timeout"][kind]["flows"].GetUint64(), 24u);
    }
    EXPECT_EQ(d["state_timeout"]["rounds"].GetUint(), 1u);
    EXPECT_EQ(d["settings"]["state_timeout_s"].GetUint64(), 2u);
    EXPECT_TRUE(d["settings"]["filtering_check"].GetBool());
    std::filesystem::remove(summary);

    // Every request was answered, the held ones after their time.
    const rapidjson::Document totals = bouncer_totals(bouncer);
    // Equal counts show one reply per request. A held reply that was dropped, or still waiting
    // when the bouncer ended, would leave pkts_sent short.
    EXPECT_EQ(totals["pkts_rcvd"].GetUint64(), totals["pkts_sent"].GetUint64());
    EXPECT_EQ(totals["held_refused"].GetUint64(), 0u);
}

// The walker learns from the probe that the bouncer lacks the extension, and
// stops as for a refused command line, before any tracer; its summary says
// why, with no port walked.
TEST(flow_checks_e2e, the_checks_are_refused_against_a_bouncer_of_the_plain_wire) {
    const unsigned short port = free_udp_port(4);
    Child bouncer(brindel_exe(), with(bouncer_args(port), {"--plain-wire"}));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const std::string summary = testing::TempDir() + "flow_checks_refused_" + std::to_string(port) + ".json";
    std::filesystem::remove(summary);
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--filtering-check"}, std::vector<std::string>{"--state-timeout", "30"}}) {
        SCOPED_TRACE(option.front());
        const Exit walker = run_brindel(with(walker_args(port), with(option, {"--summary", summary})), {}, 30s);
        EXPECT_EQ(walker.status, 2) << walker.err;
        EXPECT_NE(walker.err.find("ERROR brindel::walker: " + option.front() +
                                  " needs the wire extension, which the bouncer at 127.0.0.1:" + std::to_string(port) +
                                  " does not answer (the bouncer answers only the plain 32-byte wire); it may be of "
                                  "an earlier version or run with --plain-wire\n"),
                  std::string::npos)
            << walker.err;
        EXPECT_EQ(walker.out, "");
        const rapidjson::Document d = read_json(summary);
        ASSERT_TRUE(d.IsObject() && d.HasMember("early_exit")) << walker.err;
        EXPECT_EQ(d["early_exit"]["status"].GetUint(), 2u);
        EXPECT_EQ(std::string(d["early_exit"]["reason"].GetString()),
                  option.front() + " needs the wire extension, which the bouncer at 127.0.0.1:" + std::to_string(port) +
                      " does not answer (the bouncer answers only the plain 32-byte wire); it may be of an earlier "
                      "version or run with --plain-wire");
        EXPECT_EQ(d["ports"].Size(), 0u);
        EXPECT_TRUE(d["extension_version"].IsNull());
        std::filesystem::remove(summary);
    }
    const rapidjson::Document totals = bouncer_totals(bouncer);
    EXPECT_EQ(totals["pkts_rcvd"].GetUint64(), 2u) << "only the two probes reached it";
}

// A bouncer that will hold a reply for one second at most sends the longer
// ones at once, saying so; the walker stops before its walk.
TEST(flow_checks_e2e, a_state_timeout_longer_than_the_bouncer_holds_is_refused) {
    const unsigned short port = free_udp_port(4);
    Child bouncer(brindel_exe(), with(bouncer_args(port), {"--max-delay", "1"}));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const std::string summary = testing::TempDir() + "flow_checks_held_refused_" + std::to_string(port) + ".json";
    std::filesystem::remove(summary);
    const Exit walker = run_brindel(with(walker_args(port), {"--state-timeout", "5", "--summary", summary}), {}, 60s);
    EXPECT_EQ(walker.status, 2) << walker.err;
    EXPECT_NE(walker.err.find("ERROR brindel::walker: --state-timeout cannot be measured: the bouncer at 127.0.0.1:" +
                              std::to_string(port) +
                              " sent at once a reply it was asked to hold for 1.04 s: it holds none that long (its "
                              "--max-delay), holds as many as it may (--max-held), or is ending\n"),
              std::string::npos)
        << walker.err;
    EXPECT_EQ(walker.out, "") << "no session ran";
    // The refusal is an end of the run like any other: the summary says why.
    const rapidjson::Document d = read_json(summary);
    ASSERT_TRUE(d.IsObject() && d.HasMember("early_exit")) << walker.err;
    EXPECT_EQ(d["early_exit"]["status"].GetUint(), 2u);
    EXPECT_EQ(std::string(d["early_exit"]["reason"].GetString()).rfind("--state-timeout cannot be measured: ", 0), 0u);
    EXPECT_EQ(d["settings"]["state_timeout_s"].GetUint64(), 5u);
    std::filesystem::remove(summary);
    const rapidjson::Document totals = bouncer_totals(bouncer);
    EXPECT_GT(totals["held_refused"].GetUint64(), 0u);
}

}  // namespace
}  // namespace brindel::test
