#pragma once
// A walker session: one socket that walks every port of the bouncer's range
// in turn, again and again, with one numbered tracer at a time, counting what
// comes back into its WalkerCounters and the loop's results and telling the
// controller about its walks. WalkerSession holds every rule of the walk
// (pacing, the reply deadline, fixed or adaptive, and its tie-break, loss
// accounting, late replies, ICMP reports, Safe-mode walks, local drops, the
// stop) and no IO: an engine's
// driver (epoll_session.cpp, ring_session.cpp) turns its readiness or
// completions into the session's events and carries out what the session
// asks of it through SessionIo. The plan it walks is walk_plan.hpp's.

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/channel.hpp"
#include "stats/adaptive_deadline.hpp"
#include "stats/counters.hpp"
#include "runtime/deadline_list.hpp"
#include "wire/icmp.hpp"
#include "wire/protocol.hpp"
#include "runtime/runtime.hpp"
#include "wire/udp_msg.hpp"
#include "walker/walk_plan.hpp"

namespace brindel {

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

// The ICMP report that a queued error holds.
IcmpDetail icmp_detail_of(const QueuedError& error);

// Whether a failed receive or send tells of an ICMP report queued for the socket.
bool tells_of_icmp(const boost::system::error_code& error);

// How an ICMP report's quote of the datagram that caused it matches the
// outstanding tracer: not at all, by its whole content, or by where it went
// and the few bytes a short quote holds.
enum class QuoteMatch { None, Full, Short };

// Matches the quote of an ICMP report (`quoted`: the quoted bytes after the
// UDP header; `sent_to`: where the quoted datagram went) against the
// outstanding tracer, whose bytes are `tracer_bytes`. A quote of 32 bytes or
// more matches when its seq, key and payload are the tracer's. A shorter one
// (a router need quote no more than the IP header and 8 bytes of the UDP
// header) matches when it went to the tracer's target address and port and
// the bytes it does quote are the tracer's first ones.
QuoteMatch match_quote(std::span<const std::byte> quoted, const sockaddr_storage& sent_to,
                       const OutstandingTracer& tracer, std::span<const std::byte, datagram_size> tracer_bytes);

// What a session asks of the engine that drives it.
class SessionIo {
public:
    // Sends the tracer `datagram` to `target`. The driver tells the outcome
    // with on_sent, at once or later; the bytes stay put until then.
    virtual void send(std::span<const std::byte> datagram, const boost::asio::ip::udp::endpoint& target) = 0;
    // Takes one entry off the socket's error queue, its offending datagram
    // into `payload`; false once the queue is empty.
    virtual bool take_report(std::span<std::byte> payload, QueuedError& out) = 0;
    // The kernel's count of datagrams the socket dropped, as it is now; false
    // when it cannot tell.
    virtual bool read_drops(std::uint32_t& drops) = 0;
    // The session has ended: the driver ends its receive and closes its
    // socket, and the record goes once nothing of it is in flight.
    virtual void close() = 0;
    // The time now (for the pace and the deadlines).
    virtual Clock::time_point now() { return Clock::now(); }
    // A uniformly random value (for the tie-break and the first pause).
    virtual std::uint64_t random() { return random_u64(); }

protected:
    ~SessionIo() = default;
};

namespace detail {

// Logs and counts a failed tracer send by the kind of its error; true when the
// error says that the destination is unreachable.
bool count_send_error(TaskId id, const boost::system::error_code& error, WalkerCounters& counters);

// How long a session that has no port to walk waits before it looks again,
// so that a walk over nothing still gives the loop back.
inline constexpr auto empty_walk_pause = std::chrono::seconds(1);

// Which ports lost and which answered their tracer in a Safe session's
// present walk, and which got no answer in the walk before, kept only while
// the session reports its walks: a bit per port each.
class WalkOutcomes {
public:
    explicit WalkOutcomes(std::size_t ports)
        : ports_(ports), lost_((ports + 63) / 64), answered_((ports + 63) / 64), unanswered_before_((ports + 63) / 64) {}
    void lost(std::size_t index) { lost_[index / 64] |= bit(index); }
    void answered(std::size_t index) { answered_[index / 64] |= bit(index); }

    // Ends a walk: fills the drops (losses on ports that answered in the walk
    // before; every loss in the first walk) and the lost, unanswered and
    // blocked ports of `walk`, as port numbers from `low`.
    void end_walk(std::uint16_t low, Walk& walk);

private:
    static std::uint64_t bit(std::size_t index) { return std::uint64_t{1} << (index % 64); }
    std::size_t ports_;
    std::vector<std::uint64_t> lost_;
    std::vector<std::uint64_t> answered_;
    std::vector<std::uint64_t> unanswered_before_;  // none before the first walk
};

}  // namespace detail

// One session's walk. Made on any thread; every event after that comes on
// the thread of the engine loop that drives it, `loop` among the plan's.
// The deadline link is the driver's, so that the driver hears of the
// deadline first and passes it on with on_deadline.
class WalkerSession {
public:
    WalkerSession(SessionIo& io, DeadlineLink& deadline, std::shared_ptr<WalkPlan> plan, std::size_t loop,
                  std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> reports, TaskId id);
    WalkerSession(const WalkerSession&) = delete;
    WalkerSession& operator=(const WalkerSession&) = delete;

    // Starts walking on socket `fd` (of `family`), with its waits in `lists`.
    void start(int fd, int family, LoopDeadlines& lists);
    // The tracer's send is complete: 0, or the errno it failed with.
    void on_sent(int error);
    // A datagram arrived at local time `at` from `source`; `bytes` is what
    // the driver kept of it.
    void on_datagram(std::span<const std::byte> bytes, const sockaddr* source, socklen_t source_size,
                     Clock::time_point at);
    // The kernel's count of datagrams the socket dropped, as of the last receive.
    void on_drops(std::uint32_t socket_drops);
    // A receive failed with `error`, which may tell of a queued ICMP report.
    void on_receive_error(int error);
    // The socket's error queue holds ICMP reports (without a failed receive).
    void on_reports();
    // The deadline link has expired (and left its list).
    void on_deadline();
    // Ends the session at once if it is between tracers; a tracer that is
    // out is settled first. (A plan that is stopping ends every session so.)
    void stop();

    // The plan, for the driver to keep past the session's end.
    const std::shared_ptr<WalkPlan>& shared_plan() const { return plan_; }

private:
    enum class State : std::uint8_t {
        Pausing,    // until the tracer is due, in a paced run
        Waiting,    // for the reply, until the reply deadline
        Lingering,  // after a failed send, until the reply deadline
        Resting,    // after a walk over no port
        Ending,     // nothing more; the driver closes
    };

    bool stopping() const { return stop_asked_ || plan_->stopping.load(std::memory_order_relaxed); }
    OutstandingTracer tracer() const { return {plan_->targets[index_], seq_, plan_->key, payload_}; }
    void begin_tracer();
    void send_tracer();
    bool drain_reports(bool waiting);
    void settle_received(std::uint64_t rtt_ns);
    void note_flow(bool answered);
    void count_step_flow(std::array<std::atomic<std::uint64_t>, step_slots>& counts);
    void settle_lost();
    void move_on();
    void next_tracer();
    void end_walk();
    void count_unanswered_flows();
    void end();
    Clock::time_point reply_due() const { return sent_at_ + wait_; }
    void remember_lost();
    bool take_late(std::span<const std::byte> kept, const boost::asio::ip::udp::endpoint& from,
                   Clock::time_point at);

    // A lost tracer whose reply may still come within the late window.
    struct LostTracer {
        std::uint64_t seq = 0;  // 0: none
        Clock::time_point sent_at{};
        std::uint32_t index = 0;
    };
    // The last few suffice: a reply later than the next few tracers' deadlines
    // is later than any window worth waiting.
    static constexpr std::size_t lost_kept = 4;

    SessionIo& io_;
    DeadlineLink& deadline_;
    std::shared_ptr<WalkPlan> plan_;
    LoopResults& results_;
    std::shared_ptr<WalkerCounters> counters_;
    Sender<WalkResult> reports_;
    std::unique_ptr<detail::WalkOutcomes> outcomes_;
    // What the session remembers of its flows (see flow_bits.hpp): its place
    // in the plan's bits or, past their room, in bits of its own.
    FlowBits* flows_ = nullptr;
    std::size_t flow_slot_ = 0;
    // The capacity step that started the session, as a slot of the loop's step_flows.
    std::size_t step_slot_ = 0;
    std::unique_ptr<FlowBits> own_flows_;
    DeadlineList* replies_ = nullptr;
    LoopDeadlines* lists_ = nullptr;
    // The outstanding tracer's wait for its reply: the plan's, or the adaptive one's.
    Clock::duration wait_{};
    AdaptiveDeadline adaptive_;
    std::array<LostTracer, lost_kept> lost_{};
    std::uint8_t lost_next_ = 0;
    DeadlineList* pauses_ = nullptr;  // null without pacing
    DeadlineList* rests_ = nullptr;
    TaskId id_;
    std::uint64_t seq_ = 0;
    std::uint64_t payload_ = 0;
    Clock::time_point sent_at_{};
    Clock::time_point due_{};
    Clock::time_point walk_start_{};
    std::uint32_t index_ = 0;  // the tracer's port, as its place in the range
    std::uint32_t drops_seen_ = 0;
    std::uint32_t walks_ = 0;  // walks completed
    std::uint32_t unanswered_firsts_ = 0;  // flows whose first tracer went unanswered
    State state_ = State::Pausing;
    std::uint8_t failed_walks_ = 0;
    bool sending_ = false;
    std::uint8_t resends_ = 0;         // the tracer's sends tried again after pending socket errors
    std::uint8_t reports_since_send_ = 0;  // ICMP reports taken since the tracer's send began (at most 255)
    bool next_after_send_ = false;     // settled before its send completed: move on once it has
    bool late_while_sending_ = false;  // the reply deadline passed before the send completed
    bool after_first_ = false;
    bool reporting_ = true;
    bool stop_asked_ = false;
    std::array<std::byte, datagram_size> tracer_{};
};

// The plan's last session has gone: ends the plan's task. Drivers call it
// once their record and socket are gone.
void session_gone(WalkPlan& plan);

}  // namespace brindel
