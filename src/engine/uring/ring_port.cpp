#include "engine/uring/ring_port.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bouncer/bouncer_answer.hpp"
#include "engine/held_replies.hpp"
#include "wire/socket_utils.hpp"
#include "wire/udp_msg.hpp"

namespace brindel::ring {

namespace {

// A port's receive buffers. The first bytes of a slot hold the reply's
// message header, which must stay put until its send completes; the kernel
// writes after them its header, the sender's address (room for IPv6, kept
// 8-aligned for the control data after it), the local address and drop
// count, and the datagram. The reply's own control data goes where the
// received one was, once that has been read.
constexpr std::size_t reserve = port_buffers.reserve;
constexpr std::size_t name_room = 32;
constexpr std::size_t control_room = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint32_t));
constexpr std::size_t slot_size = port_buffers.slot_size;

struct ReplyHeader {
    msghdr message;
    iovec datagram;
};
static_assert(sizeof(ReplyHeader) <= reserve);
static_assert(control_room >= source_control_size);
static_assert(reserve + sizeof(io_uring_recvmsg_out) + name_room + control_room + largest_datagram <= slot_size);

const msghdr& receive_layout() {
    static const msghdr layout = ring::receive_layout(name_room, control_room);
    return layout;
}

class RingPort final : public Record {
public:
    RingPort(RingLoop& loop, TaskId id, Descriptor socket, std::shared_ptr<BouncerCounters> counters,
             std::shared_ptr<PortGroup> group, std::uint16_t port, std::uint16_t member)
        : loop_(&loop),
          counters_(std::move(counters)),
          group_(std::move(group)),
          id_(id),
          family_(static_cast<std::uint16_t>(socket.family())),
          port_(port),
          member_(member),
          fd_(socket.release()) {
        owner_ = HeldOwner{id_, counters_.get(), &group_->rules};
    }

    void start();
    void close();
    void on_completion(unsigned op, std::uint16_t extra, const io_uring_cqe& cqe) override;
    void on_buffers() override { arm_receive(); }

private:
    void arm_receive();
    void on_received(const io_uring_cqe& cqe);
    // Has the datagram in buffer `bid` answered or refused; true when a
    // reply was queued, which keeps the buffer until its send completes.
    bool take(std::uint16_t bid, int size);
    void release_if_done();

    RingLoop* loop_;
    BufferGroup* buffers_ = nullptr;
    std::shared_ptr<BouncerCounters> counters_;
    std::shared_ptr<PortGroup> group_;
    StarvedLink starved_{*this};
    HeldReplies* delayed_ = nullptr;  // the loop's replies held for their delay
    RepeatGuard* repeats_ = nullptr;  // the loop's requests answered last
    HeldOwner owner_;
    TaskId id_;
    std::uint16_t family_;
    std::uint16_t port_;
    std::uint16_t member_;
    int fd_;
    std::uint32_t in_flight_ = 0;
    bool receiving_ = false;
    bool closing_ = false;
};

void RingPort::start() {
    const PortRules& rules = group_->rules;
    start_port_socket(id_, fd_, family_, port_, rules, member_);
    if (rules.routes) delayed_ = &loop_->held_replies(rules.routes->limits().most);
    repeats_ = &loop_->repeat_guard();
    buffers_ = &loop_->buffers(port_buffers);
    arm_receive();
}

void RingPort::arm_receive() {
    if (receiving_ || closing_) return;
    if (buffers_->free() == 0) {
        loop_->starved(starved_);
        return;
    }
    loop_->receive(fd_, receive_layout(), *buffers_, user_data(this, op_receive));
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
            reply_sent(id_, cqe.res < 0 ? -cqe.res : 0, *counters_);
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
        if (cqe.res < 0 || !take(bid, cqe.res)) buffers_->recycle(bid);
    } else if (cqe.res == -ENOBUFS) {
        // The loop has no buffer left: the datagrams wait in the socket until it has.
        if (!closing_) loop_->starved(starved_);
    } else if (cqe.res < 0 && cqe.res != -ECANCELED && !closing_) {
        receive_failed(id_, -cqe.res, *counters_);
    }
    if (!receiving_ && !starved_.queued) arm_receive();
}

bool RingPort::take(std::uint16_t bid, int size) {
    msghdr layout = receive_layout();
    unsigned char* data = buffers_->data(bid);
    auto* out = io_uring_recvmsg_validate(data, size, &layout);
    if (out == nullptr) return false;
    ReceivedInfo info;
    std::memcpy(&info.source, io_uring_recvmsg_name(out), std::min<std::size_t>(out->namelen, name_room));
    info.source_size = out->namelen;
    // The control data follows the room for the name, as the layout asked.
    msghdr received{};
    received.msg_control = static_cast<unsigned char*>(io_uring_recvmsg_name(out)) + name_room;
    received.msg_controllen = out->controllen;
    read_control(received, info);
    const auto held = static_cast<std::size_t>(io_uring_recvmsg_payload_length(out, size, &layout));
    auto* bytes = static_cast<std::byte*>(io_uring_recvmsg_payload(out, &layout));
    // The slot keeps room for the largest datagram after the payload's start.
    const ReplyPlan answered = answer(id_, port_, std::span<std::byte, largest_datagram>(bytes, largest_datagram), held,
                                      info, group_->rules, *repeats_, *counters_, member_);
    if (answered.size == 0) return false;
    const int from = answered.route.socket >= 0 ? answered.route.socket : fd_;
    if (answered.route.held()) {
        // A held reply leaves the buffer, which goes back to the kernel at once.
        delayed_->hold(owner_, from, std::span<const std::byte>(bytes, answered.size), info,
                       Clock::now() + answered.route.delay);
        return false;
    }
    auto* reply = reinterpret_cast<ReplyHeader*>(buffers_->slot(bid));
    reply->datagram = iovec{bytes, answered.size};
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
    io_uring_prep_sendmsg(&e, from, &reply->message, 0);
    io_uring_sqe_set_data64(&e, user_data(this, op_send, bid));
    ++in_flight_;
    return true;
}

void RingPort::close() {
    if (closing_) return;
    closing_ = true;
    loop_->unstarve(starved_);
    if (delayed_ != nullptr) delayed_->drop(owner_);
    if (receiving_) {
        loop_->cancel(user_data(this, op_receive), user_data(this, op_cancel));
        ++in_flight_;
    }
    release_if_done();
}

void RingPort::release_if_done() {
    if (!closing_ || in_flight_ != 0) return;
    // A receive that ran out of buffers while the port was closing may have
    // queued it for buffers again.
    loop_->unstarve(starved_);
    port_closing(fd_, *counters_);
    close_port_socket(fd_, port_, group_->rules, member_);
    const std::shared_ptr<PortGroup> group = std::move(group_);
    delete this;
    group->port_gone();
}

}  // namespace

void* start_port(RingLoop& loop, TaskId id, Descriptor socket,
                 std::shared_ptr<BouncerCounters> counters, std::shared_ptr<PortGroup> group, std::uint16_t port,
                 std::uint16_t member) {
    group->port_started();
    auto* record = new RingPort(loop, id, std::move(socket), std::move(counters), std::move(group), port, member);
    loop.post([record] { record->start(); });
    return record;
}

void close_port(RingLoop& loop, void* record) {
    loop.post([port = static_cast<RingPort*>(record)] { port->close(); });
}

}  // namespace brindel::ring
