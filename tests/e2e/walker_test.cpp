// The walker role of the built program against a real bouncer on loopback:
// traffic and totals on both sides, probing until the bouncer comes up, a
// probe target that cannot be resolved, and a bouncer behind a relay that
// translates ports as a DNAT firewall does.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <rapidjson/document.h>

#include "process.hpp"
#include "udp_peer.hpp"
#include "udp_relay.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct LogEvent {
    std::string level;
    std::string message;
};

// The JSON log lines of a run in json mode, as level and message.
std::vector<LogEvent> log_events(const std::string& err) {
    std::vector<LogEvent> events;
    for (const std::string& line : lines_of(err)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("level") || !doc.HasMember("message")) {
            ADD_FAILURE() << "not a JSON log line: " << line;
            continue;
        }
        events.push_back({doc["level"].GetString(), doc["message"].GetString()});
    }
    return events;
}

struct Totals {
    bool ok = false;
    std::uint64_t pkts_sent = 0;
    std::uint64_t pkts_rcvd = 0;
    std::uint64_t pkts_lost = 0;
};

// The counts of a JSON report line.
Totals report_of(const std::string& line) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    Totals t;
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("pkts_sent") || !doc.HasMember("pkts_rcvd")) {
        return t;
    }
    t.ok = true;
    t.pkts_sent = doc["pkts_sent"].GetUint64();
    t.pkts_rcvd = doc["pkts_rcvd"].GetUint64();
    if (doc.HasMember("pkts_lost")) t.pkts_lost = doc["pkts_lost"].GetUint64();
    return t;
}

// The number of report lines of `child` so far that show received datagrams.
std::size_t reports_with_traffic(const Child& child) {
    std::size_t n = 0;
    for (const std::string& line : lines_of(child.out())) {
        const Totals t = report_of(line);
        n += t.ok && t.pkts_rcvd > 0;
    }
    return n;
}

// Waits until `count` report lines of `child` show received datagrams.
bool wait_for_traffic(Child& child, std::size_t count, std::chrono::milliseconds timeout) {
    return child.wait_until([&] { return reports_with_traffic(child) >= count; }, timeout);
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Interrupts the child and returns how it ended.
Exit interrupt(Child& child) {
    child.send_signal(SIGINT);
    return child.wait(10s);
}

std::string json_message(const std::string& message) { return "\"message\":\"" + message + "\""; }

const std::string key = "4242";

std::vector<std::string> bouncer_args(unsigned short port) {
    return {"-s", "-k", key, "-p", std::to_string(port), "-n", "5", "-m", "json", "-i", "200"};
}

std::vector<std::string> walker_args(unsigned short port) {
    return {"-k", key, "-p", std::to_string(port), "-n", "3", "-c", "parallel", "-m", "json", "-i", "200", "127.0.0.1"};
}

TEST(walker_e2e, walker_and_bouncer_count_the_same_replies) {
    const unsigned short port = free_udp_port(5);
    Child bouncer(brindel_exe(), bouncer_args(port));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    Child walker(brindel_exe(), walker_args(port));
    ASSERT_TRUE(walker.wait_for_err(json_message("3 walker(s) have completed first walk"), 10s)) << walker.err();
    // A few reporting intervals of traffic.
    ASSERT_TRUE(wait_for_traffic(walker, 4, 10s)) << walker.out();

    // Freeze the walker and let what is in flight arrive, so that the bouncer's
    // totals are final when it stops; then the walker stops too. Once a
    // bouncer report after the freeze shows nothing received, nothing is in flight.
    walker.send_signal(SIGSTOP);
    const std::size_t frozen_at = bouncer.out().size();
    ASSERT_TRUE(bouncer.wait_until(
        [&] {
            for (const std::string& line : lines_of(bouncer.out().substr(frozen_at))) {
                rapidjson::Document report;
                report.Parse(line.c_str());
                if (!report.HasParseError() && report.IsObject() && report.HasMember("pkts_rcvd") &&
                    report["pkts_rcvd"].GetUint64() == 0) {
                    return true;
                }
            }
            return false;
        },
        10s))
        << bouncer.out();
    const Exit b = interrupt(bouncer);
    walker.send_signal(SIGINT);
    walker.send_signal(SIGCONT);
    const Exit w = walker.wait(10s);
    for (const Exit* e : {&w, &b}) {
        EXPECT_EQ(e->status, 0) << e->err;
        EXPECT_EQ(e->out.find("Done"), std::string::npos);
    }
    const auto walker_lines = lines_of(w.out);
    const auto bouncer_lines = lines_of(b.out);
    ASSERT_FALSE(walker_lines.empty());
    ASSERT_FALSE(bouncer_lines.empty());
    const Totals walked = report_of(walker_lines.back());
    rapidjson::Document bounced;
    bounced.Parse(bouncer_lines.back().c_str());
    ASSERT_TRUE(walked.ok) << walker_lines.back();
    ASSERT_FALSE(bounced.HasParseError()) << bouncer_lines.back();
    ASSERT_TRUE(bounced.HasMember("pkts_sent")) << bouncer_lines.back();

    // The bouncer also answered the probe, and each of the 3 sessions may have
    // had one reply waiting in its socket when the walker took its totals.
    const std::uint64_t replies = bounced["pkts_sent"].GetUint64();
    EXPECT_GT(walked.pkts_rcvd, 0u);
    EXPECT_GE(replies, walked.pkts_rcvd + 1);
    EXPECT_LE(replies, walked.pkts_rcvd + 1 + 3);
    EXPECT_EQ(walked.pkts_lost, 0u);
    EXPECT_TRUE(walker.err().find("\"level\":\"ERROR\"") == std::string::npos) << walker.err();
}

// A paced walker starts no more tracers than its rate allows (each session's
// first one within its first pace), and a run whose sessions sit in long
// pauses ends without waiting for them. The lower bound is loose, for a loaded machine.
TEST(walker_e2e, a_paced_walker_keeps_to_its_rate_and_its_pauses_do_not_hold_up_its_end) {
    const unsigned short port = free_udp_port(5);
    Child bouncer(brindel_exe(), bouncer_args(port));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();

    const Exit paced = run_brindel({"-k", key, "-p", std::to_string(port), "-n", "4", "-c", "parallel", "-m", "json",
                                    "--rate", "100", "--duration", "2", "127.0.0.1"});
    ASSERT_EQ(paced.status, 0) << paced.err;
    const Totals t = report_of(lines_of(paced.out).back());
    ASSERT_TRUE(t.ok) << paced.out;
    EXPECT_LE(t.pkts_sent, 100u * 2 + 4 + 4) << paced.out;
    EXPECT_GE(t.pkts_sent, 50u) << paced.out;
    EXPECT_EQ(t.pkts_sent, t.pkts_rcvd + t.pkts_lost);

    // One tracer per session every 10 s: without cutting the pauses short the
    // run would last 10 s past its duration.
    const auto started = std::chrono::steady_clock::now();
    const Exit slow = run_brindel({"-k", key, "-p", std::to_string(port), "-n", "10", "-c", "parallel", "-m", "json",
                                   "--rate", "1", "--duration", "0.5", "127.0.0.1"},
                                  {}, 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(slow.status, 0) << slow.err;
    EXPECT_LT(took, 8s);
    const Totals s = report_of(lines_of(slow.out).back());
    ASSERT_TRUE(s.ok) << slow.out;
    EXPECT_LE(s.pkts_sent, 10u) << slow.out;
    EXPECT_EQ(s.pkts_rcvd, s.pkts_sent) << slow.out;
    interrupt(bouncer);
}

TEST(walker_e2e, a_walker_started_before_its_bouncer_probes_until_it_answers) {
    const unsigned short port = free_udp_port(5);
    const std::string destination = "127.0.0.1:" + std::to_string(port);
    Child walker(brindel_exe(), walker_args(port));
    const std::string probe_sent = "Probe sent to " + destination + " 64 bytes";
    // Two probes go out before there is a bouncer to answer them.
    ASSERT_TRUE(walker.wait_until([&] { return occurrences(walker.err(), json_message(probe_sent)) >= 2; }, 10s))
        << walker.err();

    Child bouncer(brindel_exe(), bouncer_args(port));
    const std::string response =
        "Probe response ports " + std::to_string(port) + " to " + std::to_string(port + 4);
    ASSERT_TRUE(walker.wait_for_err(json_message(response), 10s)) << walker.err();
    ASSERT_TRUE(wait_for_traffic(walker, 1, 10s)) << walker.out();
    // A report line: the bouncer's interrupt listener is in place.
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();

    const Exit w = interrupt(walker);
    const Exit b = interrupt(bouncer);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(b.status, 0) << b.err;

    // Before the answer: a probe each second, and only receive errors from the closed port.
    const auto events = log_events(w.err);
    const auto answered =
        std::find_if(events.begin(), events.end(), [&](const LogEvent& e) { return e.message == response; });
    ASSERT_NE(answered, events.end());
    const auto probes =
        std::count_if(events.begin(), answered, [&](const LogEvent& e) { return e.message == probe_sent; });
    EXPECT_GE(probes, 2);
    for (auto it = events.begin(); it != answered; ++it) {
        if (it->level == "ERROR") {
            EXPECT_EQ(it->message.rfind("Probe receive error: ", 0), 0u) << it->message;
        }
    }
}

TEST(walker_e2e, a_probe_target_that_cannot_be_resolved_ends_the_walker_with_status_1) {
    const Exit e = run_brindel({"-k", key, "-p", "6000", "no-such-host.invalid"}, {"NO_COLOR=1"}, 30s);
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_EQ(e.out, "");
    const auto lines = lines_of(e.err);
    const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" ERROR brindel::walker: Probe connect() error: ") != std::string::npos;
    });
    EXPECT_NE(failure, lines.end()) << e.err;
}


// A run that ends settles every tracer it sent before the totals are taken, so
// the walker's totals add up exactly, and the bouncer, stopped after it, has
// received exactly the walker's tracers and probes.
// The capacity step lines of a run's standard output, parsed.
std::vector<rapidjson::Document> step_lines(const std::string& out) {
    std::vector<rapidjson::Document> steps;
    for (const std::string& line : lines_of(out)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("step")) steps.push_back(std::move(doc));
    }
    return steps;
}

// On loopback nothing limits the flows, so a search ends when its sessions
// run out, says that the walker was the limit, and ends the run itself.
TEST(walker_e2e, a_capacity_search_without_a_knee_ends_the_run_when_its_sessions_run_out) {
    const unsigned short port = free_udp_port(5);
    Child bouncer(brindel_exe(), bouncer_args(port));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const auto search = [&](const std::string& expected_flows) {
        return run_brindel({"-k", key, "-p", std::to_string(port), "-n", "4", "-m", "json", "-i", "200",
                            "--find-capacity", "--step-sessions", "2", "--step-seconds", "0.5", "--timeout", "100",
                            "--expect-flows", expected_flows, "127.0.0.1"},
                           {}, 60s);
    };
    const Exit held = search("20");
    ASSERT_EQ(held.status, 0) << held.err;
    const std::vector<rapidjson::Document> steps = step_lines(held.out);
    ASSERT_EQ(steps.size(), 2u) << held.out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i]["step"].GetUint64(), i + 1);
        EXPECT_STREQ(steps[i]["search"].GetString(), "flows");
        EXPECT_EQ(steps[i]["sessions"].GetUint64(), 2 * (i + 1));
        EXPECT_EQ(steps[i]["new_attempted"].GetUint64(), 10u);
        EXPECT_EQ(steps[i]["new_never_answered"].GetUint64(), 0u);
        EXPECT_STREQ(steps[i]["failure"].GetString(), "none");
    }
    EXPECT_NE(held.err.find("Flows held: 20, steps of 10 flows; no step failed: the walker, not the firewall, was "
                            "the limit (4 sessions started of -n 4"),
              std::string::npos)
        << held.err;
    EXPECT_NE(held.err.find(json_message("Capacity search over, exiting")), std::string::npos) << held.err;
    rapidjson::Document totals;
    totals.Parse(lines_of(held.out).back().c_str());
    ASSERT_TRUE(totals.IsObject() && totals["final"].GetBool()) << held.out;
    EXPECT_EQ(totals["flows_attempted"].GetUint64(), 20u);

    const Exit short_of = search("21");
    EXPECT_EQ(short_of.status, 3) << short_of.err;
    EXPECT_NE(short_of.err.find("Expected the firewall to hold 21 flows, measured 20"), std::string::npos)
        << short_of.err;
    interrupt(bouncer);
}

// Each session of a setup-rate search is one flow, and each step starts as
// many as its rate over its length: 10, then 13, then the 7 left of 30.
TEST(walker_e2e, a_setup_rate_search_starts_one_flow_sessions_at_a_rising_rate) {
    const unsigned short port = free_udp_port(5);
    Child bouncer(brindel_exe(), bouncer_args(port));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const Exit w = run_brindel({"-k", key, "-p", std::to_string(port), "-n", "30", "-m", "json", "-i", "200",
                                "--find-setup-rate", "--first-rate", "20", "--step-seconds", "0.5", "--timeout", "100",
                                "127.0.0.1"},
                               {}, 60s);
    interrupt(bouncer);
    ASSERT_EQ(w.status, 0) << w.err;
    const std::vector<rapidjson::Document> steps = step_lines(w.out);
    ASSERT_EQ(steps.size(), 3u) << w.out;
    const std::uint64_t started[] = {10, 23, 30};
    const double offered[] = {20.0, 25.0, 31.3};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(steps[i]["search"].GetString(), "setup_rate");
        EXPECT_EQ(steps[i]["sessions"].GetUint64(), started[i]);
        EXPECT_DOUBLE_EQ(steps[i]["offered_rate"].GetDouble(), offered[i]);
        EXPECT_STREQ(steps[i]["failure"].GetString(), "none");
    }
    rapidjson::Document totals;
    totals.Parse(lines_of(w.out).back().c_str());
    ASSERT_TRUE(totals.IsObject() && totals["final"].GetBool()) << w.out;
    // One port walked: one flow a session.
    EXPECT_EQ(totals["flows_attempted"].GetUint64(), 30u);
    EXPECT_EQ(totals["flows_never_answered"].GetUint64(), 0u);
    EXPECT_NE(w.err.find("no step failed: the walker, not the firewall, was the limit (30 sessions started of -n 30"),
              std::string::npos)
        << w.err;
}

TEST(walker_e2e, the_totals_of_a_bounded_run_add_up_on_both_sides) {
    const unsigned short port = free_udp_port(5);
    Child bouncer(brindel_exe(), bouncer_args(port));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    std::vector<std::string> args = walker_args(port);
    args.insert(args.end() - 1, {"--duration", "1.5"});
    const Exit w = run_brindel(args, {}, 30s);
    const Exit b = interrupt(bouncer);
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_EQ(b.status, 0) << b.err;

    rapidjson::Document walked;
    walked.Parse(lines_of(w.out).back().c_str());
    rapidjson::Document bounced;
    bounced.Parse(lines_of(b.out).back().c_str());
    ASSERT_TRUE(walked.IsObject() && walked["final"].GetBool()) << w.out;
    ASSERT_TRUE(bounced.IsObject() && bounced["final"].GetBool()) << b.out;
    const auto n = [](const rapidjson::Document& d, const char* name) { return d[name].GetUint64(); };
    EXPECT_GT(n(walked, "pkts_rcvd"), 0u);
    EXPECT_EQ(n(walked, "pkts_sent"), n(walked, "pkts_rcvd") + n(walked, "pkts_lost") +
                                          n(walked, "icmp_unreachable") + n(walked, "send_error"));
    const std::size_t probes = occurrences(w.err, json_message("Probe sent to 127.0.0.1:" + std::to_string(port) +
                                                               " 64 bytes"));
    EXPECT_EQ(n(bounced, "pkts_rcvd"), n(walked, "pkts_sent") + probes);
    EXPECT_EQ(n(bounced, "pkts_sent"), n(bounced, "pkts_rcvd"));
}

// The probe and the sessions take the family of the target's address.
TEST(walker_e2e, a_walker_reaches_a_bouncer_on_ipv6) {
    const unsigned short port = free_udp_port(5);
    std::vector<std::string> bouncer = bouncer_args(port);
    bouncer.push_back("::1");
    Child server(brindel_exe(), bouncer);
    ASSERT_TRUE(server.wait_for_out("\"pkts_rcvd\"", 10s)) << server.err();
    for (const char* target : {"::1", "[::1]"}) {
        SCOPED_TRACE(target);
        std::vector<std::string> args = walker_args(port);
        args.back() = target;
        args.insert(args.end() - 1, {"--duration", "1"});
        const Exit w = run_brindel(args, {}, 30s);
        ASSERT_EQ(w.status, 0) << w.err;
        rapidjson::Document walked;
        walked.Parse(lines_of(w.out).back().c_str());
        ASSERT_TRUE(walked.IsObject()) << w.out;
        EXPECT_GT(walked["pkts_rcvd"].GetUint64(), 0u);
        EXPECT_EQ(walked["pkts_lost"].GetUint64(), 0u);
    }
    EXPECT_EQ(interrupt(server).status, 0);
}


// A stand-in bouncer on 127.0.0.1: it answers the probe with the range
// `port`..`high` and, when `answer` says so, the tracers sent to its own port;
// nothing listens on the range's other ports. Written by hand so that the
// walker meets exactly this and nothing else.
class RangeAnswerer {
public:
    RangeAnswerer(std::uint64_t key_value, std::uint16_t port, std::uint16_t high, bool answer)
        : peer_(AF_INET, port), key_(key_value), high_(high), answer_(answer) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RangeAnswerer() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return peer_.port(); }
    // How many tracers (not probes) have come in.
    std::uint64_t tracers_seen() const { return tracers_.load(); }

private:
    static std::uint64_t field(const std::vector<std::byte>& b, std::size_t at) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
        return v;
    }
    void serve() {
        while (!stop_) {
            auto d = peer_.try_receive();
            if (!d) {
                // A short poll keeps the helper's thread from spinning a core.
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (d->bytes.size() < 32 || field(d->bytes, 8) != key_) continue;
            const bool probe = field(d->bytes, 0) == 0;
            if (!probe) ++tracers_;
            if (!probe && !answer_) continue;
            std::vector<std::byte> reply(d->bytes.begin(), d->bytes.begin() + 32);
            reply[24] = static_cast<std::byte>(peer_.port() >> 8);
            reply[25] = static_cast<std::byte>(peer_.port() & 0xff);
            reply[26] = static_cast<std::byte>(high_ >> 8);
            reply[27] = static_cast<std::byte>(high_ & 0xff);
            peer_.send_to(reply, "127.0.0.1", d->from);
        }
    }
    UdpPeer peer_;
    std::uint64_t key_;
    std::uint16_t high_;
    bool answer_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> tracers_{0};
    std::thread thread_;
};

// The kernel answers a tracer to a port where nothing listens with ICMP port
// unreachable, which the session reads from its socket's error queue: the
// tracer is refused at once, counted once, with 127.0.0.1 as the sender.
TEST(walker_e2e, a_tracer_to_a_port_where_nothing_listens_is_refused_by_icmp_from_127_0_0_1) {
    const auto base = static_cast<std::uint16_t>(free_udp_port(2));
    RangeAnswerer bouncer(4243, base, static_cast<std::uint16_t>(base + 1), true);
    const std::string summary = ::testing::TempDir() + "walker-icmp-summary.json";
    const Exit w = run_brindel({"-k", "4243", "-p", std::to_string(bouncer.port()), "-n", "2", "-c", "parallel",
                                "-m", "json", "--duration", "1", "--summary", summary, "127.0.0.1"},
                               {}, 30s);
    ASSERT_EQ(w.status, 0) << w.err;
    rapidjson::Document walked;
    walked.Parse(lines_of(w.out).back().c_str());
    ASSERT_TRUE(walked.IsObject()) << w.out;
    EXPECT_GT(walked["icmp_unreachable"].GetUint64(), 0u);
    EXPECT_EQ(walked["pkts_lost"].GetUint64(), 0u);
    EXPECT_NE(w.err.find("rejected: port unreachable from 127.0.0.1"), std::string::npos) << w.err;
}

// A JSON log line's time of day in seconds, from its RFC 3339 timestamp.
double seconds_of_day(const std::string& line) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("timestamp")) return -1;
    const std::string stamp = doc["timestamp"].GetString();  // 2025-01-31T09:15:02.123456Z
    const auto t = stamp.find('T');
    if (t == std::string::npos) return -1;
    return std::stoi(stamp.substr(t + 1, 2)) * 3600.0 + std::stoi(stamp.substr(t + 4, 2)) * 60.0 +
           std::stod(stamp.substr(t + 7));
}

// The seconds of a duration as the controller's lines write it: "612.34ms", "1.00s", "85.12µs".
double seconds_of(const std::string& text) {
    std::size_t unit = 0;
    const double value = std::stod(text, &unit);
    const std::string suffix = text.substr(unit);
    if (suffix == "s") return value;
    if (suffix == "ms") return value / 1e3;
    if (suffix == "ns") return value / 1e9;
    return value / 1e6;
}

// With 2 of its 10 ports silent (bound, never answering: dropped), a Safe
// walker learns from its first session's two walks that they are blocked,
// and every later session's first walk, which loses tracers there only,
// starts the next: all 10 sessions start within about 10 walk times and a
// reply deadline, where each session used to need two walks. The bound on
// the time is taken from this run's own walks, so that a slow machine,
// whose walks are slower, gets a longer one.
TEST(walker_e2e, a_safe_walker_starts_every_session_after_one_walk_when_it_loses_only_on_known_blocked_ports) {
    const auto base = static_cast<std::uint16_t>(free_udp_port(10));
    const auto last = static_cast<std::uint16_t>(base + 9);
    const std::string safe_key = "4246";
    // The probe's answer gives the range base..base+9; a real bouncer serves
    // base+1..base+7; base+8 and base+9 receive every tracer and answer none.
    RangeAnswerer prober(4246, base, last, true);
    const UdpPeer silent_8(AF_INET, static_cast<std::uint16_t>(base + 8));
    const UdpPeer silent_9(AF_INET, last);
    ASSERT_TRUE(silent_8.bound() && silent_9.bound());
    Child bouncer(brindel_exe(), {"-s", "-k", safe_key, "-p", std::to_string(base + 1), "-n", "7", "-m", "json",
                                  "-i", "200"});
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();

    const std::string blocked = std::to_string(base + 8) + "-" + std::to_string(last);
    // The default deadline: a shorter one could lose a late reply on a loaded machine.
    constexpr double deadline_s = 1.0;
    Child walker(brindel_exe(), {"-k", safe_key, "-p", std::to_string(base), "-n", "10", "-m", "json", "--timeout",
                                 "1000", "--expect-blocked", blocked, "127.0.0.1"});
    ASSERT_TRUE(walker.wait_for_err(json_message("All 10 walkers active"), 120s)) << walker.err();
    const Exit w = interrupt(walker);
    interrupt(bouncer);
    ASSERT_EQ(w.status, 0) << w.err;

    // One failed walk, the first session's first; every other session's first walk counts as clean.
    std::vector<std::string> failed;
    std::size_t forgiven = 0;
    double probed_at = -1;
    double tenth_started_at = -1;
    double longest_walk = 0;
    for (const std::string& line : lines_of(w.err)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("message")) continue;
        const std::string message = doc["message"].GetString();
        if (message.find(" failed walk with ") != std::string::npos) failed.push_back(message);
        if (message.find(" lost tracers only on ports known blocked: " + blocked) != std::string::npos) ++forgiven;
        if (message.rfind("Probe response ports ", 0) == 0) probed_at = seconds_of_day(line);
        const auto completed = message.find(" completed walk in ");
        if (completed == std::string::npos) continue;
        longest_walk = std::max(longest_walk, seconds_of(message.substr(completed + 19)));
        if (message.rfind("Walker 9/10 ", 0) == 0) tenth_started_at = seconds_of_day(line);
    }
    EXPECT_EQ(failed, std::vector<std::string>{"Walker 1/10 failed walk with 2 drops"});
    EXPECT_EQ(forgiven, 9u);
    EXPECT_EQ(occurrences(w.err, json_message("Ports " + blocked +
                                              " are known blocked: a session got no answer there in two walks in a "
                                              "row; losses there hold back no later session")),
              1u);
    ASSERT_GE(probed_at, 0);
    ASSERT_GE(tenth_started_at, 0);
    // A walk loses two deadlines, so it takes longer than that; the timestamps may cross midnight.
    EXPECT_GE(longest_walk, 2 * deadline_s);
    double took = tenth_started_at - probed_at;
    if (took < 0) took += 24 * 3600;
    const double target = 10 * longest_walk + deadline_s;
    RecordProperty("tenth_session_started_after_s", std::to_string(took));
    RecordProperty("longest_walk_s", std::to_string(longest_walk));
    EXPECT_LE(took, 1.5 * target) << "the 10th session started " << took << " s after the probe's answer; a walk took "
                                  << longest_walk << " s at most";
}

// A duration that ends while no bouncer has answered the probe is a failed run.
TEST(walker_e2e, a_run_whose_probe_is_never_answered_ends_with_status_1) {
    const unsigned short port = free_udp_port(1);
    const Exit w = run_brindel({"-k", "4244", "-p", std::to_string(port), "--duration", "0.5", "127.0.0.1"},
                               {"NO_COLOR=1"}, 30s);
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.err.find("ERROR brindel::walker: No bouncer answered the probes sent to 127.0.0.1:" +
                         std::to_string(port) + " before the run ended"),
              std::string::npos)
        << w.err;
}

// A walker that is finishing (its tracers wait for a long deadline) ends at
// once at a second interrupt.
TEST(walker_e2e, a_second_interrupt_ends_a_finishing_run_at_once) {
    const auto base = static_cast<std::uint16_t>(free_udp_port(1));
    RangeAnswerer bouncer(4245, base, base, false);
    Child walker(brindel_exe(), {"-k", "4245", "-p", std::to_string(bouncer.port()), "-c", "parallel", "-m", "json",
                                 "--timeout", "600000", "127.0.0.1"});
    // Its session waits for the reply to its first tracer.
    ASSERT_TRUE(walker.wait_until([&] { return bouncer.tracers_seen() > 0; }, 10s)) << walker.err();
    walker.send_signal(SIGINT);
    ASSERT_TRUE(walker.wait_for_err("CTRL+C, exiting", 10s)) << walker.err();
    walker.send_signal(SIGINT);
    const Exit e = walker.wait(10s);
    EXPECT_EQ(e.status, 128 + SIGINT);
}

// ---------------------------------------------------------------------------
// A bouncer behind a port translation: a relay's public ports P.. lead to the
// bouncer's B.., and the walker probes P.

// Five free ports for the bouncer and five for the relay, apart from each other.
std::pair<std::uint16_t, std::uint16_t> bouncer_and_public_ports() {
    const auto bouncer = static_cast<std::uint16_t>(free_udp_port(5));
    for (;;) {
        const auto public_low = static_cast<std::uint16_t>(free_udp_port(5));
        if (public_low + 5 <= bouncer || bouncer + 5 <= public_low) return {bouncer, public_low};
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string range_text(std::uint16_t low, std::uint16_t high) { return fmt::format("{}-{}", low, high); }

// The messages of `events` at `level` that contain `part`.
std::size_t messages_with(const std::vector<LogEvent>& events, const std::string& level, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const LogEvent& e) {
        return e.level == level && e.message.find(part) != std::string::npos;
    }));
}

// The ports the user gave are the ones every result names, with the
// bouncer's beside them where there is room; the counts of walker, relay
// and bouncer agree exactly.
TEST(walker_e2e, target_ports_walk_a_bouncer_behind_a_port_translation) {
    const auto [inner, outer] = bouncer_and_public_ports();
    const auto blocked = static_cast<std::uint16_t>(outer + 3);
    UdpRelay relay(outer, inner, 5, {blocked});
    ASSERT_TRUE(relay.bound());
    Child bouncer(brindel_exe(), bouncer_args(inner));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();

    // Of this process alone: the test runs once per engine, and the runs may overlap.
    const std::string summary = fmt::format("{}walker-translated-summary-{}.json", ::testing::TempDir(), ::getpid());
    const std::string walked = range_text(outer, static_cast<std::uint16_t>(outer + 4));
    const Exit w = run_brindel({"-k", key, "-p", std::to_string(outer), "-n", "2", "-c", "parallel", "-m", "json",
                                "-i", "200", "--duration", "2.5", "--no-loss-direction", "--target-ports", walked,
                                "--expect-blocked",
                                std::to_string(blocked), "--expect-open",
                                fmt::format("{}-{},{}", outer, outer + 2, outer + 4), "--summary", summary,
                                "127.0.0.1"},
                               {}, 30s);
    const Exit b = interrupt(bouncer);
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_EQ(b.status, 0) << b.err;

    const auto events = log_events(w.err);
    std::vector<std::string> block;
    for (const LogEvent& e : events) {
        if (e.message.rfind("Verdicts for ", 0) == 0 || (!block.empty() && e.message.rfind("  ", 0) == 0)) {
            block.push_back(e.message);
        }
    }
    EXPECT_EQ(block, (std::vector<std::string>{
                         fmt::format("Verdicts for 5 ports ({}, translated to the bouncer's {}):", walked,
                                     range_text(inner, static_cast<std::uint16_t>(inner + 4))),
                         fmt::format("  {}-{},{} open", outer, outer + 2, outer + 4),
                         fmt::format("  {} dropped", blocked),
                     }))
        << w.err;
    EXPECT_EQ(messages_with(events, "INFO", fmt::format("Walking ports {} of 127.0.0.1, which lead in order to the "
                                                        "bouncer's ports {}",
                                                        walked, range_text(inner, static_cast<std::uint16_t>(inner + 4)))),
              1u);
    EXPECT_EQ(messages_with(events, "WARN", "translation"), 0u) << w.err;
    EXPECT_EQ(messages_with(events, "WARN", "is not among"), 0u) << w.err;

    const std::string text = read_file(summary);
    std::remove(summary.c_str());
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_TRUE(doc.IsObject()) << text;
    EXPECT_STREQ(doc["settings"]["target_ports"].GetString(), walked.c_str());
    EXPECT_TRUE(doc["expectations"]["passed"].GetBool());
    const auto& ports = doc["ports"];
    ASSERT_EQ(ports.Size(), 5u);
    for (rapidjson::SizeType i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ports[i]["port"].GetUint(), outer + i);
        EXPECT_EQ(ports[i]["bouncer_port"].GetUint(), inner + i);
        EXPECT_STREQ(ports[i]["verdict"].GetString(), outer + i == blocked ? "dropped" : "open");
    }

    // Every tracer settled before the totals, so the three sides agree: the
    // relay dropped what the walker lost and passed on the rest, which the
    // bouncer got, with the probe.
    const auto& totals = doc["totals"];
    const std::uint64_t sent = totals["pkts_sent"].GetUint64();
    const std::uint64_t rcvd = totals["pkts_rcvd"].GetUint64();
    const std::uint64_t lost = totals["pkts_lost"].GetUint64();
    const std::size_t probes =
        occurrences(w.err, json_message("Probe sent to 127.0.0.1:" + std::to_string(outer) + " 64 bytes"));
    rapidjson::Document bounced;
    bounced.Parse(lines_of(b.out).back().c_str());
    ASSERT_TRUE(bounced.IsObject() && bounced["final"].GetBool()) << b.out;
    EXPECT_GT(rcvd, 0u);
    EXPECT_EQ(sent, rcvd + lost);
    EXPECT_EQ(relay.dropped(), lost);
    EXPECT_EQ(relay.forwarded(), rcvd + probes);
    EXPECT_EQ(relay.returned(), relay.forwarded());
    EXPECT_EQ(bounced["pkts_rcvd"].GetUint64(), relay.forwarded());
    EXPECT_EQ(bounced["pkts_sent"].GetUint64(), relay.forwarded());
}

// Where a port lost tracers, the bouncer speaks the extension and a port is
// open, the walker asks the loss direction at the end unasked; with
// --no-loss-direction it asks nothing.
TEST(walker_e2e, the_loss_direction_is_asked_by_default_where_a_port_lost_tracers) {
    const auto [inner, outer] = bouncer_and_public_ports();
    const auto blocked = static_cast<std::uint16_t>(outer + 2);
    UdpRelay relay(outer, inner, 5, {blocked});
    ASSERT_TRUE(relay.bound());
    Child bouncer(brindel_exe(), bouncer_args(inner));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const std::string walked = range_text(outer, static_cast<std::uint16_t>(outer + 4));
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "by default" : "--no-loss-direction");
        const std::string summary =
            fmt::format("{}walker-direction-{}-{}.json", ::testing::TempDir(), ::getpid(), asked ? 1 : 0);
        std::vector<std::string> args = {"-k", key, "-p", std::to_string(outer), "-n", "2", "-c", "parallel",
                                         "-m", "json", "--duration", "1.5", "--target-ports", walked,
                                         "--summary", summary, "127.0.0.1"};
        if (!asked) args.insert(args.begin(), "--no-loss-direction");
        const Exit w = run_brindel(args, {}, 30s);
        ASSERT_EQ(w.status, 0) << w.err;
        std::vector<std::string> block;
        for (const LogEvent& e : log_events(w.err)) {
            if (e.message.rfind("Loss direction", 0) == 0 || (!block.empty() && e.message.rfind("  ", 0) == 0)) {
                block.push_back(e.message);
            }
        }
        const std::string document = read_file(summary);
        if (asked) {
            EXPECT_EQ(block, (std::vector<std::string>{
                                 fmt::format("Loss direction (the bouncer's counts, asked through port {}):", outer),
                                 fmt::format("  {} request path", blocked)}));
            EXPECT_NE(document.find("\"loss_direction\":{\"asked_through\":" + std::to_string(outer)),
                      std::string::npos)
                << document;
        } else {
            EXPECT_EQ(block, std::vector<std::string>{});
            EXPECT_EQ(document.find("\"loss_direction\":{"), std::string::npos) << document;
            EXPECT_NE(document.find("\"loss_direction\":false"), std::string::npos) << document;
        }
        std::filesystem::remove(summary);
    }
}

// A run that asks for checks and no --duration only measures: it ends by
// itself once they are done and every session has walked once, with its
// totals, instead of walking until a signal.
TEST(walker_e2e, a_run_that_only_measures_ends_once_its_checks_are_done) {
    const auto port = static_cast<std::uint16_t>(free_udp_port(5));
    Child bouncer(brindel_exe(), bouncer_args(port));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const Exit w = run_brindel({"-k", key, "-p", std::to_string(port), "-n", "2", "-c", "parallel", "--nat-check",
                                "--filtering-check", "127.0.0.1"},
                               {}, 60s);
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.err.find("INFO brindel::walker: Checks done, exiting\n"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("NAT: "), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("Filtering: "), std::string::npos) << w.err;
    EXPECT_NE(w.out.find("pkts_sent"), std::string::npos) << "the totals line: " << w.out;
}

// A probe whose answer does not hold the probed port crossed a translation:
// one warning says so and names the option. (On loopback the bouncer's own
// ports are reachable too, so this walk gets through all the same.)
TEST(walker_e2e, a_translated_probe_without_target_ports_warns_once) {
    const auto [inner, outer] = bouncer_and_public_ports();
    UdpRelay relay(outer, inner, 5);
    ASSERT_TRUE(relay.bound());
    Child bouncer(brindel_exe(), bouncer_args(inner));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const Exit w = run_brindel({"-k", key, "-p", std::to_string(outer), "-n", "2", "-c", "parallel", "-m", "json",
                                "--duration", "0.5", "127.0.0.1"},
                               {}, 30s);
    interrupt(bouncer);
    EXPECT_EQ(w.status, 0) << w.err;
    const auto events = log_events(w.err);
    const std::string warning = fmt::format(
        "Probe to port {0} was answered with the bouncer's ports {1} to {2}, which do not include {0}: a port "
        "translation (DNAT) is likely, and ports {1}-{2} of 127.0.0.1 may not lead to the bouncer; give the ports to "
        "walk at the target with --target-ports, for instance --target-ports {0}-{3}",
        outer, inner, inner + 4, outer + 4);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const LogEvent& e) { return e.level == "WARN" && e.message == warning; }),
              1)
        << w.err;
}

// The probe's answer is the first moment the number of --target-ports can be
// checked; a wrong one ends the walker there, as a refused command line,
// with nothing sent but the probe.
TEST(walker_e2e, target_ports_of_another_length_exit_with_status_2_before_any_tracer) {
    const auto [inner, outer] = bouncer_and_public_ports();
    UdpRelay relay(outer, inner, 5);
    ASSERT_TRUE(relay.bound());
    Child bouncer(brindel_exe(), bouncer_args(inner));
    ASSERT_TRUE(bouncer.wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer.err();
    const Exit w = run_brindel({"-k", key, "-p", std::to_string(outer), "-n", "2", "-m", "json", "--target-ports",
                                range_text(outer, static_cast<std::uint16_t>(outer + 2)), "127.0.0.1"},
                               {}, 30s);
    interrupt(bouncer);
    EXPECT_EQ(w.status, 2) << w.err;
    const auto events = log_events(w.err);
    const std::string error = fmt::format(
        "--target-ports {}-{} holds 3 ports, but the bouncer's range {}-{}, which the probe learned, holds 5: give as "
        "many ports as the bouncer has, for instance --target-ports {}-{}",
        outer, outer + 2, inner, inner + 4, outer, outer + 4);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const LogEvent& e) { return e.level == "ERROR" && e.message == error; }),
              1)
        << w.err;
    const std::size_t probes =
        occurrences(w.err, json_message("Probe sent to 127.0.0.1:" + std::to_string(outer) + " 64 bytes"));
    EXPECT_EQ(relay.forwarded(), probes);
    EXPECT_EQ(w.out, "");
}

}  // namespace
}  // namespace brindel::test
