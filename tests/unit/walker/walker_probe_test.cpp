/*
 * Runs the probe coroutine against UDP peers on loopback and checks three things: the result it
 * returns, the walker log lines it writes and the exact bytes it sends. `run_probe` spawns
 * `probe_into`, which stores the finished result in the caller's optional, and waits for that task
 * before the test looks at it. The peer is normally a `FakeBouncer` whose callback turns each
 * received datagram into a list of answers; the IPv6 test plays the peer by hand. The captured log
 * is shared by all tests, so those that check lines clear it before probing.
 */
#include "walker/walker_probe.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_bouncer.hpp"
#include "log/log.hpp"
#include "log_capture.hpp"
#include "wire/extension.hpp"
#include "wire/protocol.hpp"
#include "runtime/runtime.hpp"
#include "udp_peer.hpp"
#include "waiting.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using namespace brindel::test;

// This runs during static initialization, before the tests start, and GoogleTest takes ownership
// of the environment, so nothing here deletes it. The filter has to let walker lines below WARN
// through, because most expectations are on INFO lines.
[[maybe_unused]] const auto* const capture =
    ::testing::AddGlobalTestEnvironment(new CaptureLogs("warn,brindel::walker=trace"));

// Short enough that the tests that wait for a second probe do not wait long.
constexpr auto probe_period = 200ms;

std::string walker_line(std::string_view level, std::string_view message) {
    return logged(level, log::target::walker, message);
}

// The probe of earlier versions, which most tests here are about.
constexpr ProbeOffer plain_probe{.extension = false};

// `destination` is taken by value so that the coroutine frame owns it: a caller may pass a
// temporary that is gone while the probe is still waiting. `out` is only a pointer, so what it
// points to must outlive the task.
Task probe_into(std::string destination, std::uint64_t key, std::optional<Result<ProbeOutcome>>* out,
                ProbeOffer offer = plain_probe) {
    // The optional is filled only once the probe has ended, so an empty one means "no result yet",
    // not an error.
    out->emplace(co_await probe_target(std::move(destination), key, probe_period, offer));
}

// The return value has two layers: the optional tells whether the probe ended, the Result whether
// it succeeded. Callers therefore test `result && *result` before they use `value()`.
std::optional<Result<ProbeOutcome>> run_probe(const std::string& destination, std::uint64_t key,
                                              std::chrono::milliseconds limit = 10s, ProbeOffer offer = plain_probe) {
    std::optional<Result<ProbeOutcome>> out;
    const JoinHandle handle = spawn([&](TaskId) { return probe_into(destination, key, &out, offer); });
    wait_task(handle, limit);
    return out;
}

// Whether `expected` appear in `texts` in this order (with anything between them).
bool in_order(const std::vector<std::string>& texts, const std::vector<std::string>& expected) {
    auto it = texts.begin();
    for (const std::string& e : expected) {
        it = std::find(it, texts.end(), e);
        if (it == texts.end()) return false;
        // Stepping past the match keeps one line from serving two expected entries: {a, a} is
        // found in {a, b, a} but not in {a, b}.
        ++it;
    }
    return true;
}

TEST(walker_probe, skips_bad_replies_and_returns_the_address_and_range_of_the_first_valid_one) {
    const std::uint64_t key = fresh_key();
    // One request draws four answers, each bad one failing a different check: 20 bytes is too
    // short to decode, and flipping the lowest bit guarantees a key or payload that differs from
    // the right one.
    FakeBouncer bouncer(key, [](const Seen& s) {
        ProbeDatagram wrong_key = s.datagram;
        wrong_key.key ^= 1;
        ProbeDatagram wrong_payload = s.datagram;
        wrong_payload.payload ^= 1;
        // The valid reply must come last, since the probe returns at the first one it accepts, and
        // the bad ones must keep this order to match the log lines expected below.
        return std::vector<Answer>{Answer{bytes_of(s.datagram, 20)}, Answer{bytes_of(wrong_key)},
                                   Answer{bytes_of(wrong_payload)}, reply_to(s.datagram, 5000, 5009)};
    });
    LogCapture::get().clear();
    const std::string destination = fmt::format("127.0.0.1:{}", bouncer.port());
    const auto result = run_probe(destination, key);
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    EXPECT_EQ(result->value().address, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(result->value().low, 5000);
    EXPECT_EQ(result->value().high, 5009);
    EXPECT_TRUE(in_order(LogCapture::get().lines(),
                         {
                             walker_line("INFO", "Probing target " + destination),
                             walker_line("INFO", "Probe sent to " + destination + " 32 bytes"),
                             walker_line("ERROR", "Decode failed: buffer too small, expected at least 32 bytes"),
                             walker_line("ERROR", "Invalid key in probe resonse"),
                             walker_line("ERROR", "Invalid payload in probe response"),
                             walker_line("INFO", "Probe response ports 5000 to 5009"),
                         }));
    const auto seen = bouncer.seen();
    // A single datagram shows that the bad replies did not provoke a resend.
    ASSERT_EQ(seen.size(), 1u);
    // The payload is chosen by the probe, so it is copied from what was seen; the comparison then
    // pins the other fields: seq 0, the key and an empty range.
    EXPECT_EQ(seen[0].datagram, (ProbeDatagram{0, key, seen[0].datagram.payload, 0, 0}));
}

TEST(walker_probe, resends_the_same_probe_every_period_until_answered) {
    const std::uint64_t key = fresh_key();
    std::atomic<int> probes{0};
    FakeBouncer bouncer(key, [&](const Seen& s) {
        // An empty list means no reply, so the first probe goes unanswered and the second gets
        // ports 7 to 9.
        return ++probes == 2 ? std::vector<Answer>{reply_to(s.datagram, 7, 9)} : std::vector<Answer>{};
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_probe(fmt::format("localhost:{}", bouncer.port()), key);
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    // The second probe waited for its period.
    EXPECT_GE(std::chrono::steady_clock::now() - started, probe_period);
    EXPECT_EQ(result->value().address, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(result->value().low, 7);
    EXPECT_EQ(result->value().high, 9);
    const auto seen = bouncer.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Equal datagrams from the same source port mean that a reply to either probe would carry the
    // expected payload and reach the same socket.
    EXPECT_EQ(seen[0].datagram, seen[1].datagram);
    EXPECT_EQ(seen[0].datagram.seq, 0u);
    EXPECT_EQ(seen[0].from_port, seen[1].from_port);
}

TEST(walker_probe, fails_when_the_destination_cannot_be_resolved) {
    // The `.invalid` top-level domain is reserved and never resolves. The longer limit leaves room
    // for a slow resolver.
    const auto unknown = run_probe("no-such-host.invalid:6000", 1, 30s);
    ASSERT_TRUE(unknown.has_value());
    ASSERT_FALSE(*unknown);
    // The resolver's own words follow the prefix, and they vary with the system's resolver.
    EXPECT_EQ(unknown->error(), "Probe connect() error: " + unknown->code().message());
    // The message comparison would also hold for a code of zero, so the code is checked to be a
    // real error.
    EXPECT_TRUE(unknown->code());
}

// The probe socket takes the destination's family: an IPv6 bouncer is reached from an IPv6 socket.
TEST(walker_probe, reaches_an_ipv6_destination) {
    const std::uint64_t key = fresh_key();
    UdpPeer bouncer(AF_INET6);
    if (!bouncer.bound()) GTEST_SKIP() << "no IPv6 loopback";
    std::optional<Result<ProbeOutcome>> out;
    // The brackets separate the colons of the address from the one before the port. The task
    // writes to `out`, which may be read only after `wait_task` below.
    const JoinHandle probe = spawn([&](TaskId) { return probe_into(fmt::format("[::1]:{}", bouncer.port()), key, &out); });

    const auto request = bouncer.receive();
    ASSERT_TRUE(request.has_value());
    const DecodeResult decoded = decode(request->bytes.data(), request->bytes.size());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().key, key);
    EXPECT_TRUE(bouncer.send(reply_to(decoded.value(), 6000, 6004).bytes, request->from));

    wait_task(probe);
    ASSERT_TRUE(out && *out) << (out ? out->error() : "no result");
    EXPECT_EQ(out->value().address, boost::asio::ip::make_address("::1"));
    EXPECT_EQ(out->value().low, 6000);
    EXPECT_EQ(out->value().high, 6004);
}


// Unanswered probes go on, but after five of them one warning says what to
// check; answered at last, the probe still succeeds.
TEST(walker_probe, warns_once_after_five_unanswered_probes) {
    const std::uint64_t key = fresh_key();
    std::atomic<int> probes{0};
    FakeBouncer bouncer(key, [&](const Seen& s) {
        // Answering the eighth probe leaves seven unanswered, two beyond the threshold, so a
        // warning repeated on the sixth or seventh would be counted.
        return ++probes == 8 ? std::vector<Answer>{reply_to(s.datagram, 7, 9)} : std::vector<Answer>{};
    });
    LogCapture::get().clear();
    const std::string destination = fmt::format("127.0.0.1:{}", bouncer.port());
    const auto result = run_probe(destination, key, 30s);
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    const std::string warning = walker_line(
        "WARN", "No valid answer to 5 probes sent to " + destination +
                    ": check that the bouncer is running, that both sides use the same key and the same base port, "
                    "and that no firewall blocks UDP to that port (a bouncer never answers a wrong key, so a wrong key "
                    "looks exactly like no bouncer)");
    const auto lines = LogCapture::get().lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
    // The warning comes after the fifth probe and before the sixth.
    const auto sent = walker_line("INFO", "Probe sent to " + destination + " 32 bytes");
    const auto at = std::find(lines.begin(), lines.end(), warning);
    // Without this stop, a missing warning would make the count below run over the whole log.
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(std::count(lines.begin(), at, sent), 5);
}

// The extended probe against every kind of bouncer it may meet. Only a reply
// that a bouncer speaking the extension could have sent turns it on; one
// that carries the probe's own bytes back, as a reflector would, never does.
TEST(walker_probe, the_extension_is_on_only_when_the_reply_answers_the_offer) {
    // Bytes 24 to 63 of a reply, written out: the range 7000-7002, then the
    // flags, version, asks and the block.
    auto answered = [](const Seen& s, std::uint8_t flags, std::uint8_t version, std::uint16_t asks) {
        // The first 24 bytes are echoed so that the reply passes the key and payload checks, and
        // only what follows decides about the extension.
        std::vector<std::byte> bytes(s.bytes.begin(), s.bytes.begin() + 24);
        // Values go high byte first: 0x1b58 is 7000 and 0x1b5a is 7002. Flags land at offset 28,
        // version at 29 and asks at 30 and 31.
        for (const int b : {0x1b, 0x58, 0x1b, 0x5a, int{flags}, int{version}, asks >> 8, asks & 0xff}) {
            bytes.push_back(std::byte(b));
        }
        // The 32 bytes so far grow to 64, and the added ones are zero.
        bytes.resize(64);
        return bytes;
    };
    struct Case {
        const char* name;
        std::function<std::vector<std::byte>(const Seen&)> reply;
        std::optional<std::uint8_t> extension;
        const char* line;
    };
    // The first row is the one accepted answer. The last two rows each change one value of it, the
    // version or the asks, so each refusal has a single cause.
    const Case cases[] = {
        {"a bouncer of this version", [&](const Seen& s) { return answered(s, 0xe0, 1, 0); }, 1,
         "Wire extension on (version 1)"},
        {"the plain reply with the reply mark, as bouncers before the extension give it",
         [](const Seen& s) {
             std::vector<std::byte> bytes = reply_to(s.datagram).bytes;
             bytes[28] = std::byte{0x80};
             return bytes;
         },
         std::nullopt, "Wire extension off: the bouncer answers only the plain 32-byte wire"},
        {"the plain reply with the reserved bytes zero, as the release before the mark gives it",
         [](const Seen& s) { return reply_to(s.datagram).bytes; }, std::nullopt,
         "Wire extension off: the bouncer answers only the plain 32-byte wire"},
        {"the request's own 64 bytes", [](const Seen& s) { return s.bytes; }, std::nullopt,
         "Wire extension off: the reply carried the offer back without answering it"},
        {"the request's own bytes with the reply mark added",
         [](const Seen& s) {
             std::vector<std::byte> bytes = s.bytes;
             // The request has 0x40 here, so the result is 0xc0, still without the 0x20 that the
             // accepted answer's 0xe0 has.
             bytes[28] |= std::byte{0x80};
             return bytes;
         },
         std::nullopt, "Wire extension off: the reply carried the offer back without answering it"},
        {"an answer in a version that was not offered", [&](const Seen& s) { return answered(s, 0xe0, 2, 0); },
         std::nullopt, "Wire extension off: the reply names a version that was not offered"},
        {"an answer to an ask that was not made", [&](const Seen& s) { return answered(s, 0xe0, 1, ask_tally); },
         std::nullopt, "Wire extension off: the reply answers what was not asked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t key = fresh_key();
        FakeBouncer bouncer(key, [&](const Seen& s) { return std::vector<Answer>{Answer{c.reply(s)}}; });
        LogCapture::get().clear();
        const std::string destination = fmt::format("127.0.0.1:{}", bouncer.port());
        const auto result = run_probe(destination, key, 10s, ProbeOffer{});
        // A refused extension is not a failed probe: every row must still succeed.
        ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
        EXPECT_EQ(result->value().extension, c.extension);
        EXPECT_TRUE(in_order(LogCapture::get().lines(),
                             {walker_line("INFO", "Probe sent to " + destination + " 64 bytes"),
                              walker_line("INFO", c.line)}));
        // The offer: seq 0, the key, a payload, no range, the extension flag,
        // version 1, no asks, and zeros to 64 bytes.
        const auto seen = bouncer.seen();
        // Turning the extension off costs no second probe; the one reply settles both questions.
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_EQ(seen[0].bytes.size(), 64u);
        std::vector<std::byte> expected = bytes_of(ProbeDatagram{0, key, seen[0].datagram.payload, 0, 0});
        expected[28] = std::byte{0x40};
        expected[29] = std::byte{1};
        expected.resize(64);
        EXPECT_EQ(seen[0].bytes, expected);
    }
}

TEST(walker_probe, the_plain_probe_says_the_extension_was_not_offered) {
    const std::uint64_t key = fresh_key();
    FakeBouncer bouncer(key, [](const Seen& s) { return std::vector<Answer>{reply_to(s.datagram)}; });
    LogCapture::get().clear();
    const auto result = run_probe(fmt::format("127.0.0.1:{}", bouncer.port()), key);
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    // This tests that the optional is empty, not that a version is zero.
    EXPECT_FALSE(result->value().extension);
    EXPECT_TRUE(in_order(LogCapture::get().lines(),
                         {walker_line("INFO", "Wire extension off: not offered (--plain-wire)")}));
    const auto seen = bouncer.seen();
    ASSERT_EQ(seen.size(), 1u);
    // Comparing raw bytes also covers the length and the bytes from offset 28 on, where an offer
    // would show.
    EXPECT_EQ(seen[0].bytes, bytes_of(ProbeDatagram{0, key, seen[0].datagram.payload, 0, 0}));
}

}  // namespace
}  // namespace brindel
