#pragma once
// A walker session: one socket that walks every port of the bouncer's range
// in turn, again and again, with one numbered tracer at a time, counting what
// comes back into its WalkerCounters and telling the controller about its
// walks. run_walker is the session on the Asio loops (ring_session.hpp is the
// same walk on io_uring); the plan, the tracer checks and the recording
// helpers here serve both. Starting sessions is the controller's business
// (walker_controller.hpp, datagram_engine.hpp).

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "channel.hpp"
#include "cli.hpp"
#include "counters.hpp"
#include "port_table.hpp"
#include "rtt_histogram.hpp"
#include "runtime.hpp"
#include "udp_msg.hpp"

namespace brindel {

// A session's first walk is over (client modes Parallel and Sequential).
struct FirstWalk {
    std::uint64_t elapsed_ns = 0;
    friend bool operator==(const FirstWalk&, const FirstWalk&) = default;
};

// A session's walk is over (client mode Safe): it lost `drops` tracers on
// ports that had answered in its walk before, and tracers on `lost_ports` in
// all. A port that loses its tracer walk after walk is blocked, not
// overloaded, so its losses after the first are not drops.
struct Walk {
    std::uint64_t elapsed_ns = 0;
    std::uint64_t drops = 0;
    std::vector<std::uint16_t> lost_ports;
    friend bool operator==(const Walk&, const Walk&) = default;
};

// How many failed walks in a row make a Safe session give up holding back the next one.
inline constexpr int failed_walks_before_moving_on = 3;

// What a session tells the controller at the end of a reported walk.
using WalkResult = std::variant<FirstWalk, Walk>;

// What the sessions of one loop record: per port of the range, into a table
// that the loop has to itself or shares with every other loop of the run, and
// every round trip, into a histogram of its own. Only that loop's thread
// writes the histogram; any thread may read both. The results take cache lines
// of their own, so that one loop's writes never evict what another loop reads.
struct alignas(64) LoopResults {
    LoopResults(PortTable& table, std::uint64_t max_rtt_ns) : ports(table), rtt(max_rtt_ns) {}
    const boost::asio::io_context* loop = nullptr;
    PortTable& ports;
    RttHistogram rtt;
};

// What every session of a run shares: the walk and its rules, read only, the
// per-loop results, the run's stop flag and the number of running sessions.
// Once `stopping` is set, each session settles the tracer it is waiting for
// and ends without starting another.
struct WalkPlan {
    std::vector<boost::asio::ip::udp::endpoint> targets;
    std::uint64_t key = 0;
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    ClientMode mode = ClientMode::Safe;
    std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds(1);
    // The least time between the starts of a session's tracers; zero for none.
    std::chrono::steady_clock::duration pace{0};
    // The port tables: one per loop, or a single one that all loops share
    // when per-loop tables would take too much memory (share_port_table).
    std::vector<std::unique_ptr<PortTable>> tables;
    // One per loop of the runtime; each refers to one of `tables`.
    std::vector<std::unique_ptr<LoopResults>> loops;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> running{0};
    // On the io_uring engine, the one task handle of all the plan's sessions:
    // it joins once the last of them has ended (see ring_session.hpp).
    std::optional<ExternalTask> ring_sessions;

    // The results of `loop`, which must be one of the runtime's.
    LoopResults& results_of(const boost::asio::io_context& loop);
};

// A plan for walking `address` from port low to high with the results of
// every loop of the runtime (IPv6 targets go in without scope id).
std::shared_ptr<WalkPlan> make_walk_plan(const boost::asio::ip::address& address, std::uint16_t low,
                                         std::uint16_t high, std::uint64_t key, ClientMode mode,
                                         std::chrono::steady_clock::duration reply_timeout,
                                         std::chrono::steady_clock::duration pace);

// Ends the pacing waits of every session on the calling thread's loop, so that
// a stopping run need not wait for them (call it on each loop once stopping is set).
void end_pacing_on_this_loop();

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

// The body of one walker session: walks the plan's targets again and again,
// one tracer per target, counting into `counters` and reporting walks on
// `results` as the client mode asks. It ends once the plan is stopping.
boost::asio::awaitable<void> run_walker(TaskId id, boost::asio::ip::udp::socket socket,
                                        std::shared_ptr<WalkPlan> plan, std::shared_ptr<WalkerCounters> counters,
                                        Sender<WalkResult> results);

// What both engines' sessions share for judging and recording one tracer.
namespace detail {

// Logs and counts a failed tracer send by the kind of its error; true when the
// error says that the destination is unreachable.
bool count_send_error(TaskId id, const boost::system::error_code& error, WalkerCounters& counters);

// How long a session that has no port to walk waits before it looks again,
// so that a walk over nothing still gives the loop back.
inline constexpr auto empty_walk_pause = std::chrono::seconds(1);

// A session socket's local address in the debug form that log readers know
// (see log.hpp): "Some(0.0.0.0:40001)", or "None" when it cannot be read.
std::string local_address_text(int fd);

// The nanoseconds from `from` to `to`; 0 when `to` is not later.
std::uint64_t nanoseconds_between(Clock::time_point from, Clock::time_point to);

// How long after its start a paced session sends its first tracer: a random
// part of one pace, so that sessions started together do not send in step,
// in bursts of one tracer per session at the same port.
Clock::duration first_tracer_delay(Clock::duration pace);

// The kind a port's results keep for an unreachable error that a send reported.
UnreachableKind kind_of_send_error(const boost::system::error_code& error);

// The ICMP report that a queued error holds.
IcmpDetail icmp_detail_of(const QueuedError& e);

// Empties the socket's error queue, reading each entry into `scratch`. An
// entry whose offending datagram is `tracer` (while `waiting` for it)
// settles it as refused and is recorded for the port at `index`; other
// entries are late reports for earlier tracers, logged only. True when the
// tracer was settled.
bool drain_error_queue(TaskId id, int fd, std::span<std::byte> scratch, const OutstandingTracer& tracer,
                       std::size_t index, bool waiting, LoopResults& results, bool after_first,
                       WalkerCounters& counters);

// The ports that lost their tracer in a Safe session's present walk and in
// the walk before it, kept only while the session reports its walks.
class WalkLosses {
public:
    explicit WalkLosses(std::size_t ports) : now_((ports + 63) / 64), before_((ports + 63) / 64) {}
    void lost(std::size_t index) { now_[index / 64] |= std::uint64_t{1} << (index % 64); }

    // Ends a walk: the drops (losses on ports that did not lose in the walk
    // before) and the ports that lost, as port numbers from `low`.
    std::uint64_t end_walk(std::uint16_t low, std::vector<std::uint16_t>& lost_ports) {
        std::uint64_t drops = 0;
        for (std::size_t w = 0; w < now_.size(); ++w) {
            drops += static_cast<std::uint64_t>(std::popcount(now_[w] & ~before_[w]));
            for (std::uint64_t bits = now_[w]; bits != 0; bits &= bits - 1) {
                lost_ports.push_back(static_cast<std::uint16_t>(low + w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
            }
        }
        before_.swap(now_);
        std::fill(now_.begin(), now_.end(), 0);
        return drops;
    }

private:
    std::vector<std::uint64_t> now_;
    std::vector<std::uint64_t> before_;
};

}  // namespace detail

}  // namespace brindel
