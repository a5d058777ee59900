#pragma once
// The walker's measurement of how long the firewall keeps the state of an
// idle flow (--state-timeout), run once after the probe when the bouncer
// speaks the wire extension. Round by round, fresh sockets of its own each
// hold one idle time: an unreplied flow sends one request asking for its
// reply after that time (ask_delay), an established one exchanges three
// tracers a second apart first. Whether each reply came in narrows the
// bracket (stats/state_timeout), and the next round tries idle times inside
// it. On a terminal a live line shows how far the round has come. The
// sessions' walk is untouched.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "stats/state_timeout.hpp"

namespace brindel {

// Flows of each kind per round, and the most rounds.
inline constexpr std::size_t flows_per_round = 24;
inline constexpr std::uint32_t most_rounds = 8;

// The tracers an established flow exchanges before its reply is held, and
// the time between them: the last one goes more than two seconds after the
// first, after which Linux's conntrack gives a UDP flow that has seen a
// reply its stream timeout.
inline constexpr int established_tracers = 3;
inline constexpr std::chrono::seconds tracer_spacing{1};

// What the measurement is given.
struct StateTimeoutSetup {
    boost::asio::ip::udp::endpoint probe_local;  // its sockets take this address, never this port
    boost::asio::ip::address bouncer;
    std::uint16_t port = 0;  // the bouncer port the flows go to
    std::uint64_t key = 0;
    std::chrono::milliseconds longest{0};  // the longest idle time tried (--state-timeout)
    // How long after its time a held reply may still come in before its flow counts as gone.
    std::chrono::steady_clock::duration wait{std::chrono::seconds(1)};
};

// What the measurement ended with: what it found, or why the bouncer would not take part.
struct StateTimeoutRun {
    StateTimeout measured;
    // The bouncer sent a reply it was asked to hold at once: the message saying so.
    std::optional<std::string> refused;
};

// The live line of round `round` on a terminal, `elapsed` into it: "State
// timeout round 2: 30 of 48 flows judged, 6 s of at most 19 s", where the
// round ends by `longest` at the latest.
std::string round_progress_text(std::uint32_t round, std::size_t judged, std::size_t flows,
                                std::chrono::steady_clock::duration elapsed,
                                std::chrono::steady_clock::duration longest);

// Measures until each kind's bracket is within its resolution, `most_rounds`
// have run or `ending` says the run is to end (then cut_short is set).
// Fails only when a socket cannot be made.
boost::asio::awaitable<Result<StateTimeoutRun>> measure_state_timeout(StateTimeoutSetup setup,
                                                                       InterruptListener& ending);

}  // namespace brindel
