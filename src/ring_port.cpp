#include "ring_port.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.hpp"
#include "ring_loop.hpp"
#include "socket_utils.hpp"
#include "udp_msg.hpp"

namespace brindel {

using log::target::bouncer;

namespace {

using ring::op_cancel;
using ring::op_receive;
using ring::op_send;

// A port's receive buffers. The first bytes of a slot hold the reply's
// message header, which must stay put until its send completes; the kernel
// writes after them its header, the sender's address (room for IPv6, kept
// 8-aligned for the control data after it), the local address and drop
// count, and the datagram. The reply's own control data goes where the
// received one was, once that has been read.
constexpr std::size_t reserve = 80;
constexpr std::size_t name_room = 32;
constexpr std::size_t control_room = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint32_t));
constexpr std::size_t slot_size = 256;

struct ReplyHeader {
    msghdr message;
    iovec datagram;
};
static_assert(sizeof(ReplyHeader) <= reserve);
static_assert(control_room >= source_control_size);
static_assert(reserve + sizeof(io_uring_recvmsg_out) + name_room + control_room + 2 * datagram_size <= slot_size);

const msghdr& receive_layout() {
    static const msghdr layout = ring::receive_layout(name_room, control_room);
    return layout;
}

class RingPort final : public ring::Record {
public:
    RingPort(std::size_t loop_index, TaskId id, int fd, int family, std::shared_ptr<BouncerCounters> counters,
             std::shared_ptr<RingPortGroup> group, std::uint16_t port)
        : loop_(&ring::ring_engine().loop(loop_index)),
          counters_(std::move(counters)),
          group_(std::move(group)),
          id_(id),
          fd_(fd),
          family_(static_cast<std::uint16_t>(family)),
          port_(port) {}

    void start();
    void close();
    void on_completion(unsigned op, std::uint16_t extra, const io_uring_cqe& cqe) override;
    void on_buffers() override { arm_receive(); }

private:
    void arm_receive();
    void on_received(const io_uring_cqe& cqe);
    // Answers or refuses the datagram in buffer `bid`; true when a reply
    // was queued, which keeps the buffer until its send completes.
    bool answer(std::uint16_t bid, int size);
    void release_if_done();

    ring::RingLoop* loop_;
    ring::BufferGroup* buffers_ = nullptr;
    std::shared_ptr<BouncerCounters> counters_;
    std::shared_ptr<RingPortGroup> group_;
    ring::StarvedLink starved_{*this};
    TaskId id_;
    int fd_;
    std::uint32_t in_flight_ = 0;
    std::uint16_t family_;
    std::uint16_t port_;
    bool receiving_ = false;
    bool closing_ = false;
};

void RingPort::start() {
    BRINDEL_LOG_FIELDS(log::Level::Debug, bouncer, ({"port", port_}), "Starting bouncer id {} on {}", id_,
                       local_address(fd_));
    if (!enable_drop_count(fd_) || !enable_local_address(fd_, family_)) {
        BRINDEL_WARN(bouncer, "Bouncer id {} cannot learn the local address of requests: {}", id_,
                     std::strerror(errno));
    }
    buffers_ = &loop_->buffers(slot_size, reserve, ring::buffers_per_loop(ring::ring_engine().size()));
    arm_receive();
}

void RingPort::arm_receive() {
    if (receiving_ || closing_) return;
    if (buffers_->free() == 0) {
        loop_->starved(starved_);
        return;
    }
    loop_->receive(fd_, receive_layout(), *buffers_, ring::user_data(this, op_receive));
    receiving_ = true;
    ++in_flight_;
}

void RingPort::on_completion(unsigned op, std::uint16_t extra, const io_uring_cqe& cqe) {
    switch (op) {
        case op_receive:
            if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
                receiving_ = false;
                --in_flight_;
            }
            on_received(cqe);
            break;
        case op_send:
            --in_flight_;
            if (cqe.res < 0) {
                BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on send_to(): {}", id_, std::strerror(-cqe.res));
                count(counters_->send_error);
            } else {
                count(counters_->pkts_sent);
            }
            buffers_->recycle(extra);
            break;
        case op_cancel:
            --in_flight_;
            break;
        default:
            break;
    }
    release_if_done();
}

void RingPort::on_received(const io_uring_cqe& cqe) {
    if (cqe.flags & IORING_CQE_F_BUFFER) {
        const auto bid = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        buffers_->taken();
        if (cqe.res < 0 || !answer(bid, cqe.res)) buffers_->recycle(bid);
    } else if (cqe.res == -ENOBUFS) {
        // The loop has no buffer left: the datagrams wait in the socket until it has.
        if (!closing_) loop_->starved(starved_);
    } else if (cqe.res < 0 && cqe.res != -ECANCELED && !closing_) {
        BRINDEL_ERROR_LIMITED(bouncer, "Bouncer id {} error on recv_from(): {}", id_, std::strerror(-cqe.res));
        count(counters_->recv_error);
    }
    if (!receiving_ && !starved_.queued) arm_receive();
}

bool RingPort::answer(std::uint16_t bid, int size) {
    msghdr layout = receive_layout();
    unsigned char* data = buffers_->data(bid);
    auto* out = io_uring_recvmsg_validate(data, size, &layout);
    if (out == nullptr) return false;
    count(counters_->pkts_rcvd);
    ReceivedInfo info;
    std::memcpy(&info.source, io_uring_recvmsg_name(out), std::min<std::size_t>(out->namelen, name_room));
    info.source_size = out->namelen;
    // The control data follows the room for the name, as the layout asked.
    msghdr received{};
    received.msg_control = static_cast<unsigned char*>(io_uring_recvmsg_name(out)) + name_room;
    received.msg_controllen = out->controllen;
    read_control(received, info);
    if (info.have_drops) counters_->local_drops.store(info.drops, std::memory_order_relaxed);
    // A datagram that arrives while the port is closing is answered all the
    // same: it has been taken from the socket, and every request counted as
    // received ends as a reply or a refusal.
    if (from_own_range(info, group_->rules)) {
        BRINDEL_DEBUG_LIMITED(bouncer, "Bouncer id {} ignored a datagram from its own port {}", id_,
                              sockaddr_text(reinterpret_cast<const sockaddr*>(&info.source)));
        count(counters_->loop_dropped);
        return false;
    }
    // As a receive into a buffer of 32 bytes would, a longer datagram is judged by its first 32.
    const auto held = static_cast<std::size_t>(io_uring_recvmsg_payload_length(out, size, &layout));
    auto* bytes = static_cast<std::byte*>(io_uring_recvmsg_payload(out, &layout));
    const std::span<const std::byte> request(bytes, std::min(held, datagram_size));
    if (!accept_request(id_, request, info, group_->rules.key, *counters_)) return false;

    group_->rules.make_reply(std::span<std::byte, datagram_size>(bytes, datagram_size));
    auto* reply = reinterpret_cast<ReplyHeader*>(buffers_->slot(bid));
    reply->datagram = iovec{bytes, datagram_size};
    reply->message = msghdr{};
    reply->message.msg_name = io_uring_recvmsg_name(out);
    reply->message.msg_namelen = out->namelen;
    reply->message.msg_iov = &reply->datagram;
    reply->message.msg_iovlen = 1;
    if (info.have_local) {
        auto* control = static_cast<unsigned char*>(io_uring_recvmsg_name(out)) + name_room;
        reply->message.msg_control = control;
        reply->message.msg_controllen = write_source_control(info, control);
    }
    io_uring_sqe& e = loop_->sqe();
    io_uring_prep_sendmsg(&e, fd_, &reply->message, 0);
    io_uring_sqe_set_data64(&e, ring::user_data(this, op_send, bid));
    ++in_flight_;
    return true;
}

void RingPort::close() {
    if (closing_) return;
    closing_ = true;
    loop_->unstarve(starved_);
    if (receiving_) {
        loop_->cancel(ring::user_data(this, op_receive), ring::user_data(this, op_cancel));
        ++in_flight_;
    }
    release_if_done();
}

void RingPort::release_if_done() {
    if (!closing_ || in_flight_ != 0) return;
    // A receive that ran out of buffers while the port was closing may have
    // queued it for buffers again.
    loop_->unstarve(starved_);
    ::close(fd_);
    const std::shared_ptr<RingPortGroup> group = std::move(group_);
    delete this;
    if (group->live.fetch_sub(1, std::memory_order_acq_rel) == 1) group->done.finish();
}

}  // namespace

RingPortHandle start_ring_port(std::size_t loop_index, TaskId id, int fd, int family, std::shared_ptr<BouncerCounters> counters,
                               std::shared_ptr<RingPortGroup> group, std::uint16_t port) {
    group->live.fetch_add(1, std::memory_order_relaxed);
    auto* record = new RingPort(loop_index, id, fd, family, std::move(counters), std::move(group), port);
    ring::ring_engine().loop(loop_index).post([record] { record->start(); });
    return RingPortHandle{loop_index, record};
}

void close_ring_port(const RingPortHandle& handle) {
    auto* record = static_cast<RingPort*>(handle.record);
    ring::ring_engine().loop(handle.loop_index).post([record] { record->close(); });
}

}  // namespace brindel
