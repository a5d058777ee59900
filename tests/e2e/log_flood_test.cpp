// The log of the built program under a flood of undecodable datagrams: it
// stays small, adds up to what was counted, and never stops the bouncer, not
// even when nobody reads its standard error.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process.hpp"
#include "udp_peer.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t key = 0x5eed'1234'abcd'0042;

// A request as a walker sends it: seq, key and payload big-endian, then 8 zero bytes.
std::array<unsigned char, 32> request(std::uint64_t seq, std::uint64_t payload) {
    std::array<unsigned char, 32> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        const unsigned shift = 8 * static_cast<unsigned>(7 - i);
        bytes[i] = static_cast<unsigned char>(seq >> shift);
        bytes[8 + i] = static_cast<unsigned char>(key >> shift);
        bytes[16 + i] = static_cast<unsigned char>(payload >> shift);
    }
    return bytes;
}

// Sends requests to `port` until one is answered (a flood may have left the
// socket's buffer full); true once the 32-byte reply is in.
bool answered(UdpPeer& client, std::uint16_t port, std::uint64_t seq) {
    const auto bytes = request(seq, 0xfeed);
    for (int attempt = 0; attempt < 10; ++attempt) {
        client.send(std::as_bytes(std::span(bytes)), port);
        while (const auto reply = client.receive()) {
            if (reply->bytes.size() == 32 && std::memcmp(reply->bytes.data(), bytes.data(), 24) == 0) return true;
        }
    }
    return false;
}

// One-byte datagrams to the ports, for at most `limit` or `count` datagrams.
std::uint64_t flood(std::uint16_t base, unsigned ports, std::chrono::milliseconds limit, std::uint64_t count) {
    UdpPeer junk;
    const std::byte byte{0x5a};
    const auto until = Clock::now() + limit;
    std::uint64_t sent = 0;
    while (sent < count && (sent % 1024 != 0 || Clock::now() < until)) {
        if (junk.send(std::span(&byte, 1), static_cast<std::uint16_t>(base + sent % ports))) ++sent;
    }
    return sent;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::uint64_t member(const std::string& json, const char* name) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember(name) || !d[name].IsUint64()) return UINT64_MAX;
    return d[name].GetUint64();
}

TEST(log_flood, junk_gives_a_few_lines_a_second_that_add_up_to_the_decode_errors) {
    const unsigned short port = free_udp_port();
    Child bouncer(brindel_exe(),
                  {"-s", "-k", std::to_string(key), "-p", std::to_string(port), "-m", "json", "-i", "200", "127.0.0.1"});
    ASSERT_TRUE(bouncer.wait_for_out("pkts_rcvd", 10s)) << bouncer.err();
    const std::size_t log_before = bouncer.err().size();

    // Standard error is read all along, so that only the amount of log counts here.
    const auto start = Clock::now();
    std::atomic<bool> flooding{true};
    std::uint64_t sent = 0;
    std::thread flooder([&] {
        sent = flood(port, 1, 3s, 1'000'000);
        flooding = false;
    });
    while (flooding) bouncer.read_for(50ms);
    flooder.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The port's one task takes its datagrams in order: once this is answered, every junk datagram it got is counted.
    UdpPeer client;
    ASSERT_TRUE(answered(client, port, 1));
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(10s);
    ASSERT_EQ(e.status, 0) << e.err.substr(0, 4000);

    const auto out = lines_of(e.out);
    ASSERT_FALSE(out.empty());
    const std::uint64_t decode_errors = member(out.back(), "decode_error");  // the totals
    ASSERT_NE(decode_errors, UINT64_MAX) << out.back();
    EXPECT_GE(decode_errors, std::min<std::uint64_t>(sent, 1000)) << "the flood did not arrive";

    // Every undecodable datagram is a line of its own or counted in a "Suppressed" line.
    std::uint64_t logged = 0, suppressed = 0, summaries = 0;
    for (const std::string& line : lines_of(e.err)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        ASSERT_FALSE(d.HasParseError()) << line;
        const std::string message = d["message"].GetString();
        if (message.find("deserialization failed") == std::string::npos) continue;
        SCOPED_TRACE(message);
        EXPECT_STREQ(d["level"].GetString(), "ERROR");
        EXPECT_STREQ(d["target"].GetString(), "brindel::bouncer");
        const std::string failure = "deserialization failed on packet from 127.0.0.1:";
        const std::string reason = ", error: buffer too small, expected at least 32 bytes";
        if (message.rfind("Suppressed ", 0) == 0) {
            std::size_t used = 0;
            suppressed += std::stoull(message.substr(11), &used);
            EXPECT_EQ(message.substr(11 + used, 27), " similar lines in the last ");
            EXPECT_NE(message.find("s; last: Bouncer id "), std::string::npos);
            EXPECT_NE(message.find(failure), std::string::npos);
            EXPECT_EQ(message.substr(message.size() - reason.size()), reason);
            ++summaries;
        } else {
            EXPECT_EQ(message.rfind("Bouncer id ", 0), 0u);
            EXPECT_NE(message.find(failure), std::string::npos);
            EXPECT_EQ(message.substr(message.size() - reason.size()), reason);
            ++logged;
        }
    }
    EXPECT_EQ(logged + suppressed, decode_errors);
    EXPECT_GE(summaries, 1u);
    // Five lines and one summary a second come to about 1.5 KB a second.
    const std::size_t flood_log = e.err.size() - log_before;
    EXPECT_LT(static_cast<double>(flood_log), 4096.0 * (seconds + 1.0))
        << flood_log << " bytes of log in " << seconds << " s for " << sent << " datagrams";
}

// The pipe on standard error holds one page, and the start-up lines of 64
// ports at debug level are more than twice that: the log's own writer is
// stuck in a write from then on, and the bouncer must neither notice nor wait.
TEST(log_flood, a_bouncer_whose_standard_error_nobody_reads_answers_and_ends_at_sigint) {
    constexpr unsigned ports = 64;
    const unsigned short base = free_udp_port(ports);
    Child bouncer(brindel_exe(),
                  {"-s", "-k", std::to_string(key), "-p", std::to_string(base), "-n", std::to_string(ports), "-m",
                   "json", "-i", "200", "127.0.0.1"},
                  {"BRINDEL_LOG=debug"}, {}, ErrorStream::UnreadPipe);
    ASSERT_TRUE(bouncer.wait_for_out("pkts_rcvd", 10s));
    // The writer has started; it blocks as soon as a batch does not fit whole,
    // which may leave the pipe anywhere between partly and wholly full.
    const auto until = Clock::now() + 10s;
    while (bouncer.unread_err_bytes() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GT(bouncer.unread_err_bytes(), 0u) << "no log reached the pipe";

    const std::uint64_t sent = flood(base, ports, 1s, 200'000);
    UdpPeer client;
    for (unsigned i = 0; i < ports; ++i) {
        SCOPED_TRACE("port " + std::to_string(base + i));
        ASSERT_TRUE(answered(client, static_cast<std::uint16_t>(base + i), i + 1));
    }
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(10s);
    EXPECT_EQ(e.signal, 0) << "had to be killed";
    EXPECT_EQ(e.status, 0);
    const auto out = lines_of(e.out);
    ASSERT_FALSE(out.empty());
    EXPECT_GE(member(out.back(), "pkts_sent"), ports) << out.back();
    EXPECT_GE(member(out.back(), "decode_error"), std::min<std::uint64_t>(sent, 1000)) << out.back();

    // What did reach the pipe is whole JSON lines, and fewer than the start-up produced.
    const std::string held = bouncer.take_unread_err();
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back(), '\n');
    std::size_t starting = 0;
    for (const std::string& line : lines_of(held)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        EXPECT_FALSE(d.HasParseError()) << line;
        starting += line.find("Starting bouncer id") != std::string::npos;
    }
    EXPECT_LT(starting, ports);
}

}  // namespace
}  // namespace brindel::test
