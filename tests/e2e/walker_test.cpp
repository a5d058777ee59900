// The walker role of the built program against a real bouncer on loopback:
// traffic and totals on both sides, probing until the bouncer comes up, and
// a probe target that cannot be resolved.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>
#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process.hpp"
#include "udp_peer.hpp"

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

}  // namespace
}  // namespace brindel::test
