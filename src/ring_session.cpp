#include "ring_session.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.hpp"
#include "protocol.hpp"
#include "ring_loop.hpp"
#include "socket_utils.hpp"
#include "udp_msg.hpp"

namespace brindel {

using boost::asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

using ring::op_cancel;
using ring::op_receive;
using ring::op_send;

// A session's receive buffers: the kernel writes its header, the sender's
// address (room for IPv6, kept 8-aligned so that the control data after it
// is), the drop count and the datagram, of which 32 bytes are judged.
constexpr std::size_t name_room = 32;
constexpr std::size_t control_room = CMSG_SPACE(sizeof(std::uint32_t));
constexpr std::size_t slot_size = 128;
static_assert(sizeof(io_uring_recvmsg_out) + name_room + control_room + datagram_size <= slot_size);

// The receive that every session arms: the kernel takes the sizes of name and
// control data from it and nothing else.
const msghdr& receive_layout() {
    static const msghdr layout = ring::receive_layout(name_room, control_room);
    return layout;
}

// What the sessions of one plan on one ring loop share: the plan, the loop's
// results, buffers and deadline lists, and room for reading ICMP reports.
struct LoopWalk {
    WalkPlan* plan = nullptr;  // kept alive by the sessions, which own it
    LoopResults* results = nullptr;
    ring::RingLoop* loop = nullptr;
    ring::BufferGroup* buffers = nullptr;
    ring::DeadlineList* replies = nullptr;
    ring::DeadlineList* pauses = nullptr;  // null without pacing
    ring::DeadlineList* rests = nullptr;
    std::size_t sessions = 0;
    std::array<std::byte, 64> error_payload{};
};

// The walks of this ring loop's thread, one per plan with sessions here.
std::vector<std::unique_ptr<LoopWalk>>& walks_of_this_thread() {
    thread_local std::vector<std::unique_ptr<LoopWalk>> walks;
    return walks;
}

LoopWalk& walk_for(ring::RingLoop& loop, WalkPlan* plan, std::size_t loop_index) {
    auto& walks = walks_of_this_thread();
    for (auto& w : walks) {
        if (w->plan == plan) return *w;
    }
    auto w = std::make_unique<LoopWalk>();
    w->plan = plan;
    w->results = &plan->results_of(runtime().loop(loop_index));
    w->loop = &loop;
    w->buffers = &loop.buffers(slot_size, 0, ring::buffers_per_loop(ring::ring_engine().size()));
    w->replies = &loop.deadlines(plan->reply_timeout);
    if (plan->pace > Clock::duration::zero()) w->pauses = &loop.deadlines(plan->pace, true);
    w->rests = &loop.deadlines(detail::empty_walk_pause);
    walks.push_back(std::move(w));
    return *walks.back();
}

void leave_walk(LoopWalk& walk) {
    if (--walk.sessions != 0) return;
    auto& walks = walks_of_this_thread();
    walks.erase(std::find_if(walks.begin(), walks.end(), [&](const auto& w) { return w.get() == &walk; }));
}

// The session. Its tracer is in one of these states, and the one deadline
// link serves whichever wait the state has.
class RingSession final : public ring::Record {
public:
    // Made on the thread that starts sessions; start() runs on the ring loop's.
    RingSession(std::shared_ptr<WalkPlan> plan, std::size_t loop_index, TaskId id, int fd, int family,
                std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> results)
        : plan_(std::move(plan)),
          counters_(std::move(counters)),
          results_(std::move(results)),
          id_(id),
          payload_(random_u64()),
          index_(static_cast<std::uint32_t>(loop_index)),
          fd_(fd),
          family_(static_cast<std::uint16_t>(family)) {}

    void start();
    void on_completion(unsigned op, std::uint16_t extra, const io_uring_cqe& cqe) override;
    void on_deadline() override;
    void on_buffers() override { arm_receive(); }

private:
    enum class State : std::uint8_t {
        Pausing,    // until the tracer is due, in a paced run
        Waiting,    // for the reply, until the reply deadline
        Lingering,  // after a failed send, until the reply deadline
        Resting,    // after a walk over no port
        Ending,     // for the last completions before the record goes
    };

    WalkPlan& plan() const { return *plan_; }
    OutstandingTracer tracer() const { return {plan().targets[index_], seq_, plan().key, payload_}; }

    void arm_receive();
    void begin_tracer();
    void send_tracer();
    void on_sent(int result);
    void on_received(const io_uring_cqe& cqe);
    void on_receive_error(int error);
    void judge(const unsigned char* buffer, int size);
    void settle_received(std::uint64_t rtt_ns);
    void settle_lost();
    // Leaves the settled tracer for the next one, once its send is complete.
    void move_on();
    void next_tracer();
    void end_walk();
    void end();
    void release_if_done();

    std::shared_ptr<WalkPlan> plan_;
    LoopWalk* walk_ = nullptr;
    std::shared_ptr<WalkerCounters> counters_;
    Sender<WalkResult> results_;
    ring::DeadlineLink deadline_{*this};
    ring::StarvedLink starved_{*this};
    std::unique_ptr<detail::WalkLosses> losses_;
    TaskId id_;
    std::uint64_t seq_ = 0;
    std::uint64_t payload_;
    Clock::time_point sent_at_{};
    Clock::time_point due_{};
    Clock::time_point walk_start_{};
    std::uint32_t index_;  // until start(): the loop's index
    std::uint32_t drops_seen_ = 0;
    int fd_;
    std::uint16_t in_flight_ = 0;
    std::uint16_t family_;
    State state_ = State::Pausing;
    std::uint8_t failed_walks_ = 0;
    bool receiving_ = false;
    bool sending_ = false;
    bool next_after_send_ = false;   // the tracer was settled before its send completed
    bool late_while_sending_ = false; // the reply deadline passed before the send completed
    bool after_first_ = false;
    bool reporting_ = true;
    std::array<std::byte, datagram_size> send_buffer_{};
};

void RingSession::start() {
    walk_ = &walk_for(ring::ring_engine().loop(index_), plan_.get(), index_);
    ++walk_->sessions;
    index_ = 0;
    BRINDEL_LOG_FIELDS(log::Level::Debug, walker, ({"low", plan().low}, {"high", plan().high}),
                       "Starting walker id {}", id_);
    BRINDEL_DEBUG(walker, "Walker {} socket: {}", id_, detail::local_address_text(fd_));
    if (!enable_drop_count(fd_) || !enable_error_queue(fd_, family_)) {
        BRINDEL_WARN(walker, "Walker {} cannot read ICMP reports or drop counts: {}", id_, std::strerror(errno));
    }
    if (plan().mode == ClientMode::Safe) losses_ = std::make_unique<detail::WalkLosses>(plan().targets.size());
    walk_start_ = Clock::now();
    arm_receive();
    begin_tracer();
    release_if_done();
}

void RingSession::arm_receive() {
    if (receiving_ || state_ == State::Ending) return;
    if (walk_->buffers->free() == 0) {
        walk_->loop->starved(starved_);
        return;
    }
    walk_->loop->receive(fd_, receive_layout(), *walk_->buffers, ring::user_data(this, op_receive));
    receiving_ = true;
    ++in_flight_;
}

void RingSession::begin_tracer() {
    if (sending_) {
        // The buffer is the kernel's until the send completes.
        next_after_send_ = true;
        return;
    }
    if (plan().stopping.load(std::memory_order_relaxed)) return end();
    if (index_ == plan().targets.size()) {
        end_walk();
        index_ = 0;
        if (plan().stopping.load(std::memory_order_relaxed)) return end();
        if (plan().targets.empty()) {
            // A walk over no port would otherwise never give the loop back.
            state_ = State::Resting;
            walk_->rests->push(deadline_, Clock::now() + detail::empty_walk_pause);
            return;
        }
    }
    if (walk_->pauses != nullptr) {
        // Tracers are due on a grid of the pace, so a late loop does not slow
        // the rate down; one held back by its reply starts the grid anew.
        const Clock::time_point now = Clock::now();
        due_ = seq_ == 0 ? now + detail::first_tracer_delay(plan().pace) : std::max(due_ + plan().pace, now);
        if (due_ > now) {
            state_ = State::Pausing;
            walk_->pauses->push(deadline_, due_);
            return;
        }
    }
    send_tracer();
}

void RingSession::send_tracer() {
    const udp::endpoint& target = plan().targets[index_];
    ++seq_;
    encode(ProbeDatagram{seq_, plan().key, payload_, plan().low, plan().high}, send_buffer_);
    sent_at_ = Clock::now();
    walk_->replies->push(deadline_, sent_at_ + plan().reply_timeout);
    walk_->results->ports.on_sent(index_);
    io_uring_sqe& e = walk_->loop->sqe();
    io_uring_prep_send(&e, fd_, send_buffer_.data(), send_buffer_.size(), 0);
    io_uring_prep_send_set_addr(&e, reinterpret_cast<const sockaddr*>(target.data()),
                                static_cast<std::uint16_t>(target.size()));
    io_uring_sqe_set_data64(&e, ring::user_data(this, op_send));
    ++in_flight_;
    sending_ = true;
    late_while_sending_ = false;
    state_ = State::Waiting;
}

void RingSession::on_completion(unsigned op, std::uint16_t, const io_uring_cqe& cqe) {
    switch (op) {
        case op_send:
            --in_flight_;
            on_sent(cqe.res);
            break;
        case op_receive:
            if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
                receiving_ = false;
                --in_flight_;
            }
            on_received(cqe);
            break;
        case op_cancel:
            --in_flight_;
            break;
        default:
            break;
    }
    release_if_done();
}

void RingSession::on_sent(int result) {
    sending_ = false;
    const bool settled_meanwhile = next_after_send_;
    next_after_send_ = false;
    if (result < 0) {
        const error_code error(-result, boost::system::system_category());
        const bool after_first = after_first_;
        if (detail::count_send_error(id_, error, *counters_)) {
            walk_->results->ports.on_unreachable(index_, detail::kind_of_send_error(error), after_first);
        } else {
            walk_->results->ports.on_send_error(index_, after_first);
        }
        // The error may have come from a queued ICMP report, which stays in the queue.
        detail::drain_error_queue(id_, fd_, walk_->error_payload, tracer(), index_, false, *walk_->results,
                                  after_first, *counters_);
        if (late_while_sending_ || state_ != State::Waiting) {
            next_tracer();
        } else {
            // A failed tracer waits out its deadline all the same, so that a
            // refusing route or rule cannot make the session spin.
            state_ = State::Lingering;
        }
        return;
    }
    BRINDEL_TRACE(walker, "Walker {} sent tracer to {} {} bytes", id_, endpoint_text(plan().targets[index_]), result);
    count(counters_->pkts_sent);
    if (settled_meanwhile) return begin_tracer();
    if (late_while_sending_) {
        settle_lost();
        next_tracer();
    }
}

void RingSession::on_received(const io_uring_cqe& cqe) {
    if (cqe.flags & IORING_CQE_F_BUFFER) {
        const auto bid = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        walk_->buffers->taken();
        if (cqe.res >= 0) judge(walk_->buffers->data(bid), cqe.res);
        walk_->buffers->recycle(bid);
    } else if (cqe.res < 0) {
        on_receive_error(-cqe.res);
    }
    if (!receiving_ && !starved_.queued) arm_receive();
}

void RingSession::on_receive_error(int error) {
    if (error == ENOBUFS) {
        // The loop has no buffer left: the datagrams wait in the socket until it has.
        walk_->loop->starved(starved_);
        return;
    }
    if (error == ECANCELED || state_ == State::Ending) return;
    const bool waiting = state_ == State::Waiting;
    const ReceiveOutcome failed{error_code(error, boost::system::system_category()), {}, {}};
    if (check_tracer(failed, tracer()) == TracerVerdict::KeepWaiting) {
        // An ICMP report keeps the wait going; the error queue says whose it is.
        if (detail::drain_error_queue(id_, fd_, walk_->error_payload, tracer(), index_, waiting, *walk_->results,
                                      after_first_, *counters_) &&
            waiting) {
            move_on();
        }
        return;
    }
    BRINDEL_ERROR_LIMITED(walker, "Walker {} receive error: {}", id_, std::strerror(error));
    count(counters_->recv_error);
    if (waiting) {
        // A tracer abandoned after a receive error is lost as well, so that
        // every tracer sent ends in exactly one outcome.
        settle_lost();
        move_on();
    }
}

void RingSession::judge(const unsigned char* buffer, int size) {
    msghdr layout = receive_layout();
    auto* out = io_uring_recvmsg_validate(const_cast<unsigned char*>(buffer), size, &layout);
    if (out == nullptr) return;
    for (cmsghdr* c = io_uring_recvmsg_cmsg_firsthdr(out, &layout); c != nullptr;
         c = io_uring_recvmsg_cmsg_nexthdr(out, &layout, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t drops = 0;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            // The count is the socket's since it was made, and the sessions
            // of a loop may share one record, so the record takes what is new.
            if (drops != drops_seen_) {
                counters_->local_drops.fetch_add(drops - drops_seen_, std::memory_order_relaxed);
                drops_seen_ = drops;
            }
        }
    }
    if (state_ != State::Waiting) return;  // late or stray: nothing waits for it
    udp::endpoint source;
    std::memcpy(source.data(), io_uring_recvmsg_name(out), std::min<std::size_t>(out->namelen, sizeof(sockaddr_in6)));
    const auto held = static_cast<std::size_t>(io_uring_recvmsg_payload_length(out, size, &layout));
    const auto* bytes = static_cast<const std::byte*>(io_uring_recvmsg_payload(out, &layout));
    const ReceiveOutcome received{error_code(), source, std::span<const std::byte>(bytes, std::min(held, datagram_size))};
    if (check_tracer(received, tracer()) != TracerVerdict::Accepted) return;
    const Clock::time_point now = Clock::now();
    // With a reply and the deadline both there, one random bit picks which counts.
    if (now >= sent_at_ + plan().reply_timeout && (random_u64() & 1) != 0) {
        settle_lost();
    } else {
        BRINDEL_TRACE(walker, "Tracer received, len: {} src: {}", std::min(held, datagram_size), endpoint_text(source));
        settle_received(detail::nanoseconds_between(sent_at_, now));
    }
    move_on();
}

void RingSession::settle_received(std::uint64_t rtt_ns) {
    count(counters_->pkts_rcvd);
    walk_->results->ports.on_received(index_, rtt_ns, after_first_);
    walk_->results->rtt.record(rtt_ns);
    state_ = State::Pausing;
}

void RingSession::settle_lost() {
    BRINDEL_TRACE(walker, "Walker {} timeout on {}", id_, endpoint_text(plan().targets[index_]));
    count(counters_->pkts_lost);
    walk_->results->ports.on_lost(index_, after_first_);
    if (losses_) losses_->lost(index_);
    state_ = State::Pausing;
}

void RingSession::move_on() {
    walk_->replies->remove(deadline_);
    // Nothing more counts for this tracer, whatever else arrives for it.
    state_ = State::Pausing;
    if (sending_) {
        next_after_send_ = true;
    } else {
        next_tracer();
    }
}

void RingSession::next_tracer() {
    ++index_;
    begin_tracer();
}

void RingSession::on_deadline() {
    switch (state_) {
        case State::Pausing:
            if (plan().stopping.load(std::memory_order_relaxed)) {
                end();
            } else {
                send_tracer();
            }
            break;
        case State::Waiting:
            if (sending_) {
                late_while_sending_ = true;
                break;
            }
            settle_lost();
            next_tracer();
            break;
        case State::Lingering:
            next_tracer();
            break;
        case State::Resting:
            begin_tracer();
            break;
        case State::Ending:
            break;
    }
    release_if_done();
}

void RingSession::end_walk() {
    after_first_ = true;
    if (!reporting_) return;
    const Clock::time_point now = Clock::now();
    const std::uint64_t elapsed = detail::nanoseconds_between(walk_start_, now);
    if (plan().mode == ClientMode::Safe) {
        Walk walk{elapsed, 0, {}};
        walk.drops = losses_->end_walk(plan().low, walk.lost_ports);
        const bool clean = walk.drops == 0;
        // The controller reads at most this many failed walks before it moves
        // on; a full channel drops the report instead of stopping the walk.
        (void)results_.try_send(std::move(walk));
        walk_start_ = now;
        if (clean || ++failed_walks_ == failed_walks_before_moving_on) {
            reporting_ = false;
            losses_.reset();
        }
    } else {
        // The channel holds one of these per session, so there is always room.
        (void)results_.try_send(FirstWalk{elapsed});
        reporting_ = false;
    }
}

void RingSession::end() {
    if (state_ == State::Ending) return;
    state_ = State::Ending;
    if (deadline_.list != nullptr) deadline_.list->remove(deadline_);
    if (receiving_) {
        walk_->loop->cancel(ring::user_data(this, op_receive), ring::user_data(this, op_cancel));
        ++in_flight_;
    }
}

// Called last by every entry point (a completion, a deadline, the start),
// so that nothing touches the record after it has gone.
void RingSession::release_if_done() {
    if (state_ != State::Ending || in_flight_ != 0) return;
    walk_->loop->unstarve(starved_);
    ::close(fd_);
    BRINDEL_DEBUG(walker, "Walker {} stopped after {} tracers", id_, seq_);
    const std::shared_ptr<WalkPlan> plan = plan_;
    LoopWalk& walk = *walk_;
    delete this;
    leave_walk(walk);
    // Sessions end only once the plan is stopping, by when every one of them
    // has been started, so the last one out ends them all.
    if (plan->running.fetch_sub(1, std::memory_order_acq_rel) == 1) plan->ring_sessions->finish();
}

}  // namespace

JoinHandle start_ring_session(std::size_t loop_index, TaskId id, int fd, int family, std::shared_ptr<WalkPlan> plan,
                              std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> results) {
    // Counted from here, not from when the loop gets to it, so that the last
    // session to end knows it is the last.
    plan->running.fetch_add(1, std::memory_order_relaxed);
    if (!plan->ring_sessions) plan->ring_sessions.emplace(runtime().loop(loop_index));
    JoinHandle handle = plan->ring_sessions->handle();
    // Only the record's address goes through the loop's queue, which then
    // needs no allocation per session.
    auto* session = new RingSession(std::move(plan), loop_index, id, fd, family, std::move(counters), std::move(results));
    ring::ring_engine().loop(loop_index).post([session] { session->start(); });
    return handle;
}

void end_ring_pacing() {
    ring::RingEngine& engine = ring::ring_engine();
    for (std::size_t i = 0; i < engine.size(); ++i) {
        engine.loop(i).post([&l = engine.loop(i)] { l.end_interruptible(); });
    }
}

}  // namespace brindel
