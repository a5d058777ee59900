#pragma once
// The walker role: the target probe that learns the bouncer's address and port
// range, the sessions that walk every port of that range with numbered tracers,
// and the controller that starts the sessions at the client mode's pace.
// Counting goes into WalkerCounters; reporting is the aggregator's business.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "channel.hpp"
#include "cli.hpp"
#include "counters.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace brindel {

// How long a session waits for the reply to one tracer.
inline constexpr std::chrono::seconds response_timeout{1};

// What a successful probe learned: the address it reached and the bouncer's port range.
struct ProbeOutcome {
    boost::asio::ip::address address;
    std::uint16_t low = 0;
    std::uint16_t high = 0;
};

// Probes `destination` ("host:port") once a second until a reply with the key
// and the probe's payload arrives; fails only when the probe socket cannot be
// bound or connected ("Probe bind() error: ..." or "Probe connect() error: ...").
boost::asio::awaitable<Result<ProbeOutcome>> probe_target(std::string destination, std::uint64_t key);

// A session's first walk is over (client modes Parallel and Sequential).
struct FirstWalk {
    std::uint64_t elapsed_ns = 0;
    friend bool operator==(const FirstWalk&, const FirstWalk&) = default;
};

// A session's walk is over and lost `drops` tracers (client mode Safe).
struct Walk {
    std::uint64_t elapsed_ns = 0;
    std::uint64_t drops = 0;
    friend bool operator==(const Walk&, const Walk&) = default;
};

// What a session tells the controller at the end of a reported walk.
using WalkResult = std::variant<FirstWalk, Walk>;

// The verdict on one receive outcome while a tracer is outstanding.
enum class TracerVerdict { Accepted, KeepWaiting, Failed };

// One outcome of a receive: an error, or the bytes of a datagram (at most 32
// kept) and the address it came from.
struct ReceiveOutcome {
    boost::system::error_code error;
    boost::asio::ip::udp::endpoint source;
    std::span<const std::byte> datagram;
};

// The tracer whose reply a session is waiting for.
struct OutstandingTracer {
    boost::asio::ip::udp::endpoint target;
    std::uint64_t seq = 0;
    std::uint64_t key = 0;
    std::uint64_t payload = 0;
};

// Judges a receive outcome against the outstanding tracer: unreachable reports
// and datagrams that fail the source, length, seq, key or payload check (in
// that order) keep the wait going and log why; other receive errors fail it.
TracerVerdict check_tracer(const ReceiveOutcome& received, const OutstandingTracer& tracer);

// The body of one walker session: walks `targets` again and again, one tracer
// per target, counting into `counters` and reporting walks on `results` as the
// client mode asks. It never returns; it ends only when its task is cancelled.
boost::asio::awaitable<void> run_walker(TaskId id, boost::asio::ip::udp::socket socket,
                                        std::shared_ptr<const std::vector<boost::asio::ip::udp::endpoint>> targets,
                                        std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> results,
                                        std::uint64_t key, std::uint16_t low, std::uint16_t high, ClientMode mode);

// The walker controller, the client role's main task: probes the target, starts
// the aggregator and the sessions paced by the client mode, then supervises them.
boost::asio::awaitable<void> run_client(Args args);

// A duration in nanoseconds as text with two decimals: "999ns", "1.01µs", "61.50s".
std::string format_duration(std::uint64_t ns);

namespace detail {

// Logs and counts a failed tracer send by the kind of its error.
void count_send_error(TaskId id, const boost::system::error_code& error, WalkerCounters& counters);

}  // namespace detail

}  // namespace brindel
