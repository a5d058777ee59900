#pragma once
// What the walker sessions of one run share: the walk (its targets, key,
// range, client mode, reply deadline and pace), the stop flag, the results
// that each engine loop records into, and what a session reports at the end
// of a walk. The rules of a walk are walker_session.hpp's; starting sessions
// is the controller's and the engine's.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "walker/client_mode.hpp"
#include "walker/flow_bits.hpp"
#include "walker/walk_ports.hpp"
#include "stats/port_table.hpp"
#include "stats/rtt_histogram.hpp"
#include "runtime/runtime.hpp"

namespace brindel {

// How long a session waits for the reply to one tracer unless told
// (--timeout): the one place the default is written.
inline constexpr std::chrono::milliseconds default_reply_timeout{1000};

// A session's first walk is over (client modes Parallel and Sequential).
struct FirstWalk {
    std::uint64_t elapsed_ns = 0;
    friend bool operator==(const FirstWalk&, const FirstWalk&) = default;
};

// A session's walk is over (client mode Safe): it lost `drops` tracers on
// ports that had answered in its walk before (in its first walk, every loss
// is a drop), and tracers on `lost_ports` in all. A port that answers none
// of its tracers walk after walk is blocked, not overloaded, so its losses
// after the first are not drops: such ports are `blocked_ports`, whether
// their tracers were lost or refused. `unanswered_ports` are all the ports
// that got no reply in this walk (lost, refused or not sent), so that a
// reader can tell which ports answered. `session` is the reporting
// session's id: reports of several sessions meet in one channel.
struct Walk {
    std::uint64_t elapsed_ns = 0;
    std::uint64_t drops = 0;
    std::vector<std::uint16_t> lost_ports;
    TaskId session = 0;
    std::vector<std::uint16_t> unanswered_ports;
    std::vector<std::uint16_t> blocked_ports;
    friend bool operator==(const Walk&, const Walk&) = default;
};

// How many failed walks in a row make a Safe session give up holding back the next one.
inline constexpr int failed_walks_before_moving_on = 3;

// What a session tells the controller at the end of a reported walk.
using WalkResult = std::variant<FirstWalk, Walk>;

// What the sessions of one engine loop record: per port of the range, into a
// table that the loop has to itself or shares with every other loop of the
// run, and every round trip, into a histogram of its own. Only that loop's
// thread writes the histogram; any thread may read both. The results take
// cache lines of their own, so that one loop's writes never evict what
// another loop reads.
struct alignas(64) LoopResults {
    LoopResults(PortTable& table, std::uint64_t max_rtt_ns) : ports(table), rtt(max_rtt_ns) {}
    PortTable& ports;
    RttHistogram rtt;
    // ICMP reports that settled a tracer by a short quote alone (see
    // match_quote): evidence a reader may want to weigh apart. Written by the
    // loop's thread only.
    std::atomic<std::uint64_t> short_quotes{0};
    // Tracers settled on flows that had been answered before (answered, lost
    // or refused), and those of them not answered: how flows that work fare
    // while others are added. Written by the loop's thread only.
    std::atomic<std::uint64_t> established_settled{0};
    std::atomic<std::uint64_t> established_lost{0};
};

// What every session of a run shares: the walk and its rules, read only, the
// per-loop results, the run's stop flag and the number of running sessions.
// Once `stopping` is set, each session settles the tracer it is waiting for
// and ends without starting another.
struct WalkPlan {
    // One per port of the bouncer's range, in its order, at the ports the
    // target reaches them at.
    std::vector<boost::asio::ip::udp::endpoint> targets;
    std::uint64_t key = 0;
    // The bouncer's range, which every tracer carries.
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    // The first port walked at the target: `low` itself, or the port that
    // leads to it through a port translation. Results and walk reports name
    // the ports walked at the target, the ones the user can aim at.
    std::uint16_t target_low = 0;
    ClientMode mode = ClientMode::Safe;
    std::chrono::steady_clock::duration reply_timeout = default_reply_timeout;
    // The least time between the starts of a session's tracers; zero for none.
    std::chrono::steady_clock::duration pace{0};
    // Whether a paced session sends its first tracer a random part of the
    // pace after its start, so that sessions started together do not send in
    // step; a controller that spaces the starts itself turns it off.
    bool spread_first_tracer = true;
    // The port tables, over the ports walked at the target: one per loop, or a single one that all loops share
    // when per-loop tables would take too much memory (share_port_table).
    std::vector<std::unique_ptr<PortTable>> tables;
    // One per engine loop; each refers to one of `tables`.
    std::vector<std::unique_ptr<LoopResults>> loops;
    // What the sessions remember of their flows; a session beyond its room
    // keeps its own.
    std::unique_ptr<FlowBits> flows;
    std::atomic<bool> stopping{false};
    // Sessions started and not yet gone.
    std::atomic<std::uint64_t> running{0};
    // The one task handle of all the plan's sessions: it joins once the last
    // of them has ended and closed its socket (a task state per session
    // would cost as much as the session).
    std::optional<ExternalTask> sessions;

    // The results of engine loop `loop`.
    LoopResults& results_of(std::size_t loop) { return *loops[loop]; }
    // The bouncer's ports and where the walk reaches them.
    WalkPorts ports() const { return {{low, high}, target_low}; }
};

// A plan for walking the ports `ports` of `address` with results for each of
// `loops` engine loops (IPv6 targets go in without scope id), and room for
// the flows of `sessions` sessions.
std::shared_ptr<WalkPlan> make_walk_plan(const boost::asio::ip::address& address, const WalkPorts& ports,
                                         std::uint64_t key, ClientMode mode,
                                         std::chrono::steady_clock::duration reply_timeout,
                                         std::chrono::steady_clock::duration pace, std::size_t loops,
                                         std::size_t sessions = 0);

}  // namespace brindel
