#include "walker/walker_session.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include "log/log.hpp"
#include "wire/protocol.hpp"
#include "wire/icmp.hpp"
#include "wire/socket_utils.hpp"
#include "wire/udp_msg.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

// The unreachable reports that the system delivers as socket errors.
enum class Unreachable { None, Port, Host, Network };

Unreachable unreachable_kind(const error_code& error) {
    if (error == asio::error::connection_refused || error == asio::error::connection_reset) return Unreachable::Port;
    if (error == asio::error::host_unreachable) return Unreachable::Host;
    if (error == asio::error::network_unreachable) return Unreachable::Network;
    return Unreachable::None;
}

// A session socket's local address in the debug form that log readers know
// (see log.hpp): "Some(0.0.0.0:40001)", or "None" when it cannot be read.
std::string local_address_text(int fd) {
    const std::string local = local_address(fd);
    return local.empty() ? std::string("None") : "Some(" + local + ")";
}

// The nanoseconds from `from` to `to`; 0 when `to` is not later.
std::uint64_t nanoseconds_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// How long after its start a paced session sends its first tracer: a random
// part of one pace, so that sessions started together do not send in step,
// in bursts of one tracer per session at the same port.
Clock::duration first_tracer_delay(Clock::duration pace, std::uint64_t random) {
    if (pace <= Clock::duration::zero()) return Clock::duration::zero();
    return Clock::duration(static_cast<Clock::rep>(random % static_cast<std::uint64_t>(pace.count())));
}

// The kind a port's results keep for an unreachable error that a send reported.
UnreachableKind kind_of_send_error(const error_code& error) {
    switch (unreachable_kind(error)) {
        case Unreachable::Port: return UnreachableKind::PortUnreachable;
        case Unreachable::Host: return UnreachableKind::HostUnreachable;
        case Unreachable::Network: return UnreachableKind::NetworkUnreachable;
        case Unreachable::None: break;
    }
    return UnreachableKind::Other;
}

// Same family, address and port; for IPv6 also the same flow information and scope id.
bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) {
    if (a.protocol() != b.protocol() || a.port() != b.port() || a.address() != b.address()) return false;
    if (!a.address().is_v6()) return true;
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

}  // namespace

IcmpDetail icmp_detail_of(const QueuedError& e) {
    IcmpDetail d;
    d.type = e.type;
    d.code = e.code;
    d.ipv6 = e.ipv6;
    if (e.offender.ss_family == AF_INET) {
        std::memcpy(d.offender.data(), &reinterpret_cast<const sockaddr_in&>(e.offender).sin_addr, 4);
    } else if (e.offender.ss_family == AF_INET6) {
        std::memcpy(d.offender.data(), &reinterpret_cast<const sockaddr_in6&>(e.offender).sin6_addr, 16);
    }
    return d;
}

bool tells_of_icmp(const error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    const int e = error.value();
    return e == ECONNREFUSED || e == ECONNRESET || e == EHOSTUNREACH || e == ENETUNREACH || e == EACCES ||
           e == EPROTO || e == EHOSTDOWN || e == ENONET;
}

TracerVerdict check_tracer(const ReceiveOutcome& received, const OutstandingTracer& tracer) {
    if (received.error) {
        if (!tells_of_icmp(received.error)) return TracerVerdict::Failed;
        switch (unreachable_kind(received.error)) {
            case Unreachable::Port:
                BRINDEL_TRACE_LIMITED(walker, "ICMP unreachable on recv: {}", received.error.message());
                break;
            case Unreachable::Host:
                BRINDEL_TRACE_LIMITED(walker, "Host unreachable on recv: {}", received.error.message());
                break;
            case Unreachable::Network:
                BRINDEL_TRACE_LIMITED(walker, "Network unreachable on recv: {}", received.error.message());
                break;
            case Unreachable::None:
                BRINDEL_TRACE_LIMITED(walker, "ICMP report on recv: {}", received.error.message());
                break;
        }
        return TracerVerdict::KeepWaiting;
    }
    if (!same_endpoint(received.source, tracer.target)) {
        BRINDEL_TRACE_LIMITED(walker, "Ignoring response from {}", endpoint_text(received.source));
        return TracerVerdict::KeepWaiting;
    }
    const DecodeResult decoded = decode(received.datagram.data(), received.datagram.size());
    if (!decoded) {
        BRINDEL_DEBUG_LIMITED(walker, "Error in check_tracer: {}", decoded.error().to_string());
        return TracerVerdict::KeepWaiting;
    }
    const ProbeDatagram& reply = decoded.value();
    if (reply.seq != tracer.seq) {
        BRINDEL_DEBUG_LIMITED(walker, "Invalid seq, expected {} got {}", tracer.seq, reply.seq);
        return TracerVerdict::KeepWaiting;
    }
    if (reply.key != tracer.key) {
        BRINDEL_DEBUG_LIMITED(walker, "Invalid key, got {}", reply.key);
        return TracerVerdict::KeepWaiting;
    }
    if (reply.payload != tracer.payload) {
        BRINDEL_DEBUG_LIMITED(walker, "Invalid payload");
        return TracerVerdict::KeepWaiting;
    }
    return TracerVerdict::Accepted;
}

QuoteMatch match_quote(std::span<const std::byte> quoted, const sockaddr_storage& sent_to,
                       const OutstandingTracer& tracer, std::span<const std::byte, datagram_size> tracer_bytes) {
    if (quoted.size() >= datagram_size) {
        const DecodeResult d = decode(quoted.data(), quoted.size());
        const bool same = d && d.value().seq == tracer.seq && d.value().key == tracer.key &&
                          d.value().payload == tracer.payload;
        return same ? QuoteMatch::Full : QuoteMatch::None;
    }
    const auto* target = tracer.target.data();
    if (sent_to.ss_family != target->sa_family) return QuoteMatch::None;
    if (sent_to.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(sent_to);
        const auto& b = *reinterpret_cast<const sockaddr_in*>(target);
        if (a.sin_port != b.sin_port || a.sin_addr.s_addr != b.sin_addr.s_addr) return QuoteMatch::None;
    } else if (sent_to.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(sent_to);
        const auto& b = *reinterpret_cast<const sockaddr_in6*>(target);
        if (a.sin6_port != b.sin6_port || std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) != 0) {
            return QuoteMatch::None;
        }
    } else {
        return QuoteMatch::None;
    }
    if (!quoted.empty() && std::memcmp(quoted.data(), tracer_bytes.data(), quoted.size()) != 0) return QuoteMatch::None;
    return QuoteMatch::Short;
}

bool detail::count_send_error(TaskId id, const error_code& error, WalkerCounters& counters) {
    bool unreachable = true;
    switch (unreachable_kind(error)) {
        case Unreachable::Port:
            BRINDEL_DEBUG_LIMITED(walker, "Walker {} port unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::Host:
            BRINDEL_DEBUG_LIMITED(walker, "Walker {} host unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::Network:
            BRINDEL_DEBUG_LIMITED(walker, "Walker {} network unreachable on send: {}", id, error.message());
            count(counters.icmp_unreachable);
            break;
        case Unreachable::None:
            BRINDEL_ERROR_LIMITED(walker, "Walker {} send_to() error: {}", id, error.message());
            count(counters.send_error);
            unreachable = false;
            break;
    }
    // A failed send counts as sent too.
    count(counters.pkts_sent);
    return unreachable;
}

namespace {

// Appends the port of every bit set in `bits`, word `w` of a port bitmap from `low`.
void append_ports(std::uint64_t bits, std::size_t w, std::uint16_t low, std::vector<std::uint16_t>& ports) {
    for (; bits != 0; bits &= bits - 1) {
        ports.push_back(static_cast<std::uint16_t>(low + w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
}

}  // namespace

// A port that was refused in the walk before and is lost now is no drop
// either: a firewall that rate-limits its ICMP errors refuses some tracers
// and leaves the rest unanswered, and neither is an answer.
void detail::WalkOutcomes::end_walk(std::uint16_t low, Walk& walk) {
    walk.drops = 0;
    for (std::size_t w = 0; w < lost_.size(); ++w) {
        const std::size_t in_word = std::min<std::size_t>(64, ports_ - w * 64);
        const std::uint64_t walked = in_word == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << in_word) - 1;
        const std::uint64_t unanswered = walked & ~answered_[w];
        walk.drops += static_cast<std::uint64_t>(std::popcount(lost_[w] & ~unanswered_before_[w]));
        append_ports(lost_[w], w, low, walk.lost_ports);
        append_ports(unanswered, w, low, walk.unanswered_ports);
        append_ports(unanswered & unanswered_before_[w], w, low, walk.blocked_ports);
        unanswered_before_[w] = unanswered;
        lost_[w] = 0;
        answered_[w] = 0;
    }
}

WalkerSession::WalkerSession(SessionIo& io, DeadlineLink& deadline, std::shared_ptr<WalkPlan> plan, std::size_t loop,
                             std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> reports, TaskId id)
    : io_(io),
      deadline_(deadline),
      plan_(std::move(plan)),
      results_(plan_->results_of(loop)),
      counters_(std::move(counters)),
      reports_(std::move(reports)),
      id_(id),
      payload_(plan_->payload != 0 ? plan_->payload : random_u64()) {
    // Counted from here, not from when the loop gets to it, so that the last
    // session to go knows it is the last.
    plan_->running.fetch_add(1, std::memory_order_relaxed);
    step_slot_ = static_cast<std::size_t>(plan_->step.load(std::memory_order_relaxed) % step_slots);
    if (plan_->flows) {
        flows_ = plan_->flows.get();
        flow_slot_ = flows_->take();
    }
    if (flows_ == nullptr || flow_slot_ >= flows_->sessions()) {
        own_flows_ = std::make_unique<FlowBits>(1, plan_->targets.size());
        flows_ = own_flows_.get();
        flow_slot_ = 0;
    }
}

void WalkerSession::start(int fd, int family, LoopDeadlines& lists) {
    BRINDEL_LOG_FIELDS(log::Level::Debug, walker, ({"low", plan_->low}, {"high", plan_->high}),
                       "Starting walker id {}", id_);
    BRINDEL_DEBUG(walker, "Walker {} socket: {}", id_, local_address_text(fd));
    // A session needs no local address: it sends from the one socket it has.
    if (!enable_drop_count(fd) || !enable_error_queue(fd, family)) {
        BRINDEL_WARN(walker, "Walker {} cannot read ICMP reports or drop counts: {}", id_, std::strerror(errno));
    }
    lists_ = &lists;
    wait_ = plan_->reply_timeout;
    replies_ = &lists.list(wait_);
    if (plan_->adaptive) {
        // Every step's list is made now, so that no tracer's send allocates one.
        const AdaptiveBounds& bounds = *plan_->adaptive;
        for (auto step = deadline_step(bounds.floor, bounds); step < bounds.ceiling;
             step = deadline_step(step + std::chrono::nanoseconds(1), bounds))
            lists.list(std::chrono::duration_cast<Clock::duration>(step));
    }
    if (plan_->pace > Clock::duration::zero()) pauses_ = &lists.list(plan_->pace, true);
    rests_ = &lists.list(detail::empty_walk_pause);
    if (plan_->mode == ClientMode::Safe) outcomes_ = std::make_unique<detail::WalkOutcomes>(plan_->targets.size());
    walk_start_ = io_.now();
    begin_tracer();
}

void WalkerSession::begin_tracer() {
    if (stopping()) return end();
    if (index_ == plan_->targets.size()) {
        end_walk();
        index_ = 0;
        if (stopping()) return end();
        if (plan_->targets.empty()) {
            // A walk over no port would otherwise never give the loop back.
            state_ = State::Resting;
            rests_->push(deadline_, io_.now() + detail::empty_walk_pause);
            return;
        }
    }
    if (pauses_ != nullptr) {
        // Tracers are due on a grid of the pace, so a late loop does not slow
        // the rate down; one held back by its reply starts the grid anew.
        const Clock::time_point now = io_.now();
        if (seq_ == 0) {
            due_ = plan_->spread_first_tracer ? now + first_tracer_delay(plan_->pace, io_.random()) : now;
        } else {
            due_ = std::max(due_ + plan_->pace, now);
        }
        if (due_ > now) {
            state_ = State::Pausing;
            pauses_->push(deadline_, due_);
            return;
        }
    }
    send_tracer();
}

// The deadline is set once per tracer and not renewed by datagrams that are
// ignored, so a stream of wrong replies cannot keep a tracer alive. The state
// is complete before the send goes to the driver, which may tell its outcome
// before send() returns.
void WalkerSession::send_tracer() {
    ++seq_;
    encode(ProbeDatagram{seq_, plan_->key, payload_, plan_->low, plan_->high}, tracer_);
    sent_at_ = io_.now();
    if (plan_->adaptive) {
        const auto wanted = std::chrono::duration_cast<Clock::duration>(adaptive_.deadline(*plan_->adaptive));
        if (wanted != wait_) {
            wait_ = wanted;
            replies_ = &lists_->list(wait_);
        }
    }
    replies_->push(deadline_, reply_due());
    results_.ports.on_sent(index_);
    if (!after_first_) {
        results_.ports.on_flow_attempted(index_);
        count_step_flow(results_.step_flows.attempted);
    }
    sending_ = true;
    reports_since_send_ = 0;
    late_while_sending_ = false;
    state_ = State::Waiting;
    io_.send(tracer_, plan_->targets[index_]);
}

// A send fails with ECONNREFUSED and its kin when an ICMP report for an
// earlier datagram is pending on the socket, whatever this tracer would have
// met. Such reports wait in the error queue: they are taken and judged by
// their quotes, and the tracer is sent again, so that a forged or late report
// is never charged to the port being sent to. The failed send has used the
// pending error up, so the next try goes out unless the tracer itself is
// refused: a route can refuse it (host or network unreachable), but a port
// can refuse only what it has received, so ECONNREFUSED is always an earlier
// datagram's and never the tracer's own. Further tries follow while reports
// keep coming (taken now, or by a receive that failed while the send was on
// its way: on io_uring both complete together), or, for a port's refusal,
// until the tries run out; a flood of reports can overflow the queue, which
// leaves the error pending without its report.
void WalkerSession::on_sent(int error) {
    constexpr std::uint8_t most_resends = 8;
    sending_ = false;
    const bool earlier_refusal = error == ECONNREFUSED || error == ECONNRESET;
    if (error != 0 && resends_ < most_resends && tells_of_icmp(error_code(error, boost::system::system_category()))) {
        drain_reports(false);
        if (earlier_refusal || resends_ == 0 || reports_since_send_ > 0) {
            ++resends_;
            reports_since_send_ = 0;
            sending_ = true;
            io_.send(tracer_, plan_->targets[index_]);
            return;
        }
    }
    resends_ = 0;
    const bool settled_meanwhile = next_after_send_;
    next_after_send_ = false;
    if (error != 0) {
        const error_code failure(error, boost::system::system_category());
        if (earlier_refusal) {
            // A port's refusal that outlasts the tries is a failed send,
            // which settles nothing, rather than the tracer's refusal.
            BRINDEL_ERROR_LIMITED(walker, "Walker {} send_to() error: {}", id_, failure.message());
            count(counters_->send_error);
            count(counters_->pkts_sent);
            results_.ports.on_send_error(index_, after_first_, error);
            // A failed send says nothing of the path, but a first tracer
            // that never left leaves its flow unanswered all the same.
            if (!after_first_) note_flow(false);
        } else if (detail::count_send_error(id_, failure, *counters_)) {
            results_.ports.on_unreachable(index_, kind_of_send_error(failure), after_first_);
            note_flow(false);
        } else {
            results_.ports.on_send_error(index_, after_first_, error);
            if (!after_first_) note_flow(false);
        }
        // Reports still queued are for earlier tracers.
        drain_reports(false);
        if (late_while_sending_ || state_ != State::Waiting) {
            if (state_ == State::Waiting) replies_->remove(deadline_);
            next_tracer();
        } else {
            // A failed tracer waits out its deadline all the same, so that a
            // refusing route or rule cannot make the session spin.
            state_ = State::Lingering;
        }
        return;
    }
    BRINDEL_TRACE(walker, "Walker {} sent tracer to {} {} bytes", id_, endpoint_text(plan_->targets[index_]),
                  datagram_size);
    count(counters_->pkts_sent);
    if (settled_meanwhile) return next_tracer();
    if (late_while_sending_) {
        settle_lost();
        next_tracer();
    }
}

void WalkerSession::on_drops(std::uint32_t socket_drops) {
    // The count is the socket's since it was made, and the sessions of a loop
    // may share one record, so the record takes what is new.
    if (socket_drops == drops_seen_) return;
    counters_->local_drops.fetch_add(socket_drops - drops_seen_, std::memory_order_relaxed);
    drops_seen_ = socket_drops;
}

void WalkerSession::on_datagram(std::span<const std::byte> bytes, const sockaddr* source, socklen_t source_size,
                                Clock::time_point at) {
    if (state_ == State::Ending) return;
    udp::endpoint from;
    std::memcpy(from.data(), source, std::min<std::size_t>(source_size, sizeof(sockaddr_in6)));
    const std::span<const std::byte> kept = bytes.first(std::min(bytes.size(), datagram_size));
    // Nothing waits for a late or stray one; a late one is counted as such.
    if (state_ != State::Waiting) {
        take_late(kept, from, at);
        return;
    }
    if (check_tracer(ReceiveOutcome{error_code(), from, kept}, tracer()) != TracerVerdict::Accepted) {
        take_late(kept, from, at);
        return;
    }
    // With a reply and the deadline both there, one random bit picks which counts.
    if (at >= reply_due() && (io_.random() & 1) != 0) {
        settle_lost();
    } else {
        BRINDEL_TRACE(walker, "Tracer received, len: {} src: {}", kept.size(), endpoint_text(from));
        settle_received(nanoseconds_between(sent_at_, at));
    }
    move_on();
}

void WalkerSession::on_receive_error(int error) {
    if (state_ == State::Ending) return;
    const bool waiting = state_ == State::Waiting;
    const ReceiveOutcome failed{error_code(error, boost::system::system_category()), {}, {}};
    if (check_tracer(failed, tracer()) == TracerVerdict::KeepWaiting) {
        // An ICMP report keeps the wait going; the error queue says whose it is.
        if (drain_reports(waiting) && waiting) move_on();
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

void WalkerSession::on_reports() {
    if (state_ == State::Ending) return;
    const bool waiting = state_ == State::Waiting;
    if (drain_reports(waiting) && waiting) move_on();
}

// An entry whose offending datagram is the outstanding tracer (while the
// session waits for it) settles it as refused; other entries are late reports
// for earlier tracers, logged only.
bool WalkerSession::drain_reports(bool waiting) {
    bool settled = false;
    const OutstandingTracer t = tracer();
    std::array<std::byte, 64> payload{};
    QueuedError e;
    while (io_.take_report(payload, e)) {
        if (reports_since_send_ < 255) ++reports_since_send_;
        const std::span<const std::byte> quoted(payload.data(), std::min(e.payload_size, payload.size()));
        const QuoteMatch match = waiting && !settled ? match_quote(quoted, e.destination, t, tracer_) : QuoteMatch::None;
        const bool ours = match != QuoteMatch::None;
        const IcmpDetail detail = icmp_detail_of(e);
        if (!ours) {
            BRINDEL_DEBUG_LIMITED(walker, "Walker {} ICMP {} from {} for no outstanding tracer", id_,
                                  to_string(detail.kind()), detail.offender_text());
            continue;
        }
        settled = true;
        BRINDEL_TRACE(walker, "Walker {} tracer to {} refused: ICMP {} from {}", id_, endpoint_text(t.target),
                      to_string(detail.kind()), detail.offender_text());
        count(counters_->icmp_unreachable);
        if (match == QuoteMatch::Short) results_.short_quotes.fetch_add(1, std::memory_order_relaxed);
        results_.ports.on_unreachable(index_, detail.kind(), detail, after_first_);
        note_flow(false);
    }
    return settled;
}

void WalkerSession::settle_received(std::uint64_t rtt_ns) {
    if (plan_->adaptive) adaptive_.sample(std::chrono::nanoseconds(rtt_ns));
    count(counters_->pkts_rcvd);
    results_.ports.on_received(index_, rtt_ns, after_first_);
    results_.rtt.record(rtt_ns);
    note_flow(true);
    if (outcomes_) outcomes_->answered(index_);
}

// A flow whose first tracer was answered writes nothing, so that a run in
// which every flow gets through at once touches none of the bits. Only the
// loop's thread writes the counts of established flows, so a plain add
// suffices.
void WalkerSession::note_flow(bool answered) {
    if (!after_first_) {
        if (answered) {
            results_.ports.on_flow_answered(index_);
            count_step_flow(results_.step_flows.answered);
        } else {
            flows_->set_failed_first(flow_slot_, index_);
            ++unanswered_firsts_;
        }
        return;
    }
    if (!flows_->failed_first(flow_slot_, index_) || flows_->answered_later(flow_slot_, index_)) {
        const auto bump = [](std::atomic<std::uint64_t>& n) {
            n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        };
        bump(results_.established_settled);
        if (!answered) bump(results_.established_lost);
        return;
    }
    if (answered) {
        flows_->set_answered_later(flow_slot_, index_);
        results_.ports.on_flow_answered(index_);
        count_step_flow(results_.step_flows.answered);
    }
}

// Only the loop's thread writes the counts, so a plain add suffices; the
// release orders a flow's answer after its attempt for the reader.
void WalkerSession::count_step_flow(std::array<std::atomic<std::uint64_t>, step_slots>& counts) {
    std::atomic<std::uint64_t>& n = counts[step_slot_];
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void WalkerSession::settle_lost() {
    BRINDEL_TRACE(walker, "Walker {} timeout on {}", id_, endpoint_text(plan_->targets[index_]));
    count(counters_->pkts_lost);
    results_.ports.on_lost(index_, after_first_);
    note_flow(false);
    if (outcomes_) outcomes_->lost(index_);
    remember_lost();
}

void WalkerSession::remember_lost() {
    lost_[lost_next_] = LostTracer{seq_, sent_at_, index_};
    lost_next_ = static_cast<std::uint8_t>((lost_next_ + 1) % lost_kept);
}

// A reply to a tracer already counted lost is checked as strictly as one in
// time (source, length, seq, key, payload) and counted once: it stays lost,
// so that every tracer still ends in exactly one outcome, and is counted late
// besides. Its round trip teaches the adaptive deadline that the path is slow.
bool WalkerSession::take_late(std::span<const std::byte> kept, const udp::endpoint& from, Clock::time_point at) {
    for (LostTracer& lost : lost_) {
        if (lost.seq == 0 || at - lost.sent_at > plan_->late_window) continue;
        const OutstandingTracer then{plan_->targets[lost.index], lost.seq, plan_->key, payload_};
        if (check_tracer(ReceiveOutcome{error_code(), from, kept}, then) != TracerVerdict::Accepted) continue;
        BRINDEL_TRACE(walker, "Walker {} late reply from {}", id_, endpoint_text(from));
        count(counters_->late);
        results_.ports.on_late(lost.index);
        if (plan_->adaptive) adaptive_.sample(std::chrono::duration_cast<std::chrono::nanoseconds>(at - lost.sent_at));
        lost.seq = 0;
        return true;
    }
    return false;
}

// Nothing more counts for the settled tracer, whatever else arrives for it.
// Its bytes are the driver's until the send completes, so the next tracer
// waits for that.
void WalkerSession::move_on() {
    replies_->remove(deadline_);
    state_ = State::Pausing;
    if (sending_) {
        next_after_send_ = true;
    } else {
        next_tracer();
    }
}

void WalkerSession::next_tracer() {
    state_ = State::Pausing;
    ++index_;
    begin_tracer();
}

void WalkerSession::on_deadline() {
    switch (state_) {
        case State::Pausing:
            if (stopping()) return end();
            return send_tracer();
        case State::Waiting:
            if (sending_) {
                late_while_sending_ = true;
                return;
            }
            settle_lost();
            return next_tracer();
        case State::Lingering:
            return next_tracer();
        case State::Resting:
            return begin_tracer();
        case State::Ending:
            return;
    }
}

void WalkerSession::stop() {
    stop_asked_ = true;
    if (state_ == State::Ending || sending_) return;
    if (state_ == State::Pausing || state_ == State::Resting) end();
}

void WalkerSession::end_walk() {
    after_first_ = true;
    ++walks_;
    if (!reporting_) return;
    const Clock::time_point now = io_.now();
    const std::uint64_t elapsed = nanoseconds_between(walk_start_, now);
    if (plan_->mode == ClientMode::Safe) {
        Walk walk;
        walk.elapsed_ns = elapsed;
        walk.session = id_;
        outcomes_->end_walk(plan_->target_low, walk);
        const bool clean = walk.drops == 0;
        // The controller reads at most this many failed walks before it moves
        // on; a full channel drops the report instead of stopping the walk.
        (void)reports_.try_send(std::move(walk));
        walk_start_ = now;
        if (clean || ++failed_walks_ == failed_walks_before_moving_on) {
            reporting_ = false;
            outcomes_.reset();
        }
    } else {
        // The channel holds one of these per session, so there is always room.
        (void)reports_.try_send(FirstWalk{elapsed});
        reporting_ = false;
    }
}

void WalkerSession::end() {
    if (state_ == State::Ending) return;
    state_ = State::Ending;
    if (deadline_.list != nullptr) deadline_.list->remove(deadline_);
    BRINDEL_DEBUG(walker, "Walker {} stopped after {} tracers", id_, seq_);
    // Drops after the last datagram received come with no datagram.
    std::uint32_t drops = 0;
    if (io_.read_drops(drops)) on_drops(drops);
    count_unanswered_flows();
    io_.close();
}

// The ports before index_ have had one tracer more than the others in this
// session. Only flows silent through repeated_flow_tries tracers or more count,
// so that one unlucky loss is not taken for a flow the firewall refuses.
void WalkerSession::count_unanswered_flows() {
    const std::size_t ports = plan_->targets.size();
    std::size_t tried_enough = 0;  // the ports before this one have had enough tries
    if (walks_ >= repeated_flow_tries) {
        tried_enough = ports;
    } else if (walks_ + 1 == repeated_flow_tries) {
        tried_enough = std::min<std::size_t>(index_, ports);
    }
    if (unanswered_firsts_ == 0) return;
    for (std::size_t i = 0; i < ports; ++i) {
        if (!flows_->failed_first(flow_slot_, i) || flows_->answered_later(flow_slot_, i)) continue;
        if (i < tried_enough) results_.ports.on_flow_unanswered_repeatedly(i);
        results_.ports.on_flow_silent(i, walks_ + (i < index_ ? 1 : 0));
    }
}

void session_gone(WalkPlan& plan) {
    // Sessions end only once the plan is stopping, by when every one of them
    // has been started, so the last one out ends them all.
    if (plan.running.fetch_sub(1, std::memory_order_acq_rel) == 1 && plan.sessions) plan.sessions->finish();
}

}  // namespace brindel
