#include "engine/uring/ring_session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/protocol.hpp"
#include "wire/udp_msg.hpp"
#include "walker/walker_session.hpp"

namespace brindel::ring {

namespace {

// A session's receive buffers: the kernel writes its header, the sender's
// address (room for IPv6, kept 8-aligned so that the control data after it
// is), the drop count and the datagram, of which 32 bytes are judged.
constexpr std::size_t name_room = 32;
constexpr std::size_t control_room = CMSG_SPACE(sizeof(std::uint32_t));
static_assert(sizeof(io_uring_recvmsg_out) + name_room + control_room + datagram_size <= session_buffers.slot_size);

// The receive that every session arms: the kernel takes the sizes of name and
// control data from it and nothing else.
const msghdr& receive_layout() {
    static const msghdr layout = ring::receive_layout(name_room, control_room);
    return layout;
}

class RingSession final : public Record, private SessionIo {
public:
    // Made on the thread that starts sessions; start() runs on the ring loop's.
    RingSession(RingLoop& loop, std::size_t loop_index, TaskId id, Descriptor socket, std::shared_ptr<WalkPlan> plan,
                std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> reports)
        : loop_(loop),
          family_(socket.family()),
          fd_(socket.release()),
          walk_(*this, deadline_, std::move(plan), loop_index, std::move(counters), std::move(reports), id) {}

    void start() {
        buffers_ = &loop_.buffers(session_buffers);
        arm_receive();
        walk_.start(fd_, family_, loop_.deadlines());
        release_if_done();
    }

    void on_completion(unsigned op, std::uint16_t, const io_uring_cqe& cqe) override {
        switch (op) {
            case op_send:
                --in_flight_;
                walk_.on_sent(cqe.res < 0 ? -cqe.res : 0);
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

    void on_deadline() override {
        walk_.on_deadline();
        release_if_done();
    }

    void on_buffers() override { arm_receive(); }

private:
    void arm_receive() {
        if (receiving_ || closing_) return;
        if (buffers_->free() == 0) {
            loop_.starved(starved_);
            return;
        }
        loop_.receive(fd_, receive_layout(), *buffers_, user_data(this, op_receive));
        receiving_ = true;
        ++in_flight_;
    }

    void on_received(const io_uring_cqe& cqe) {
        if (cqe.flags & IORING_CQE_F_BUFFER) {
            const auto bid = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
            buffers_->taken();
            if (cqe.res >= 0) take(buffers_->data(bid), cqe.res);
            buffers_->recycle(bid);
        } else if (cqe.res == -ENOBUFS) {
            // The loop has no buffer left: the datagrams wait in the socket until it has.
            if (!closing_) loop_.starved(starved_);
            return;
        } else if (cqe.res < 0 && cqe.res != -ECANCELED && !closing_) {
            walk_.on_receive_error(-cqe.res);
        }
        if (!receiving_ && !starved_.queued) arm_receive();
    }

    void take(unsigned char* buffer, int size) {
        msghdr layout = receive_layout();
        auto* out = io_uring_recvmsg_validate(buffer, size, &layout);
        if (out == nullptr) return;
        for (cmsghdr* c = io_uring_recvmsg_cmsg_firsthdr(out, &layout); c != nullptr;
             c = io_uring_recvmsg_cmsg_nexthdr(out, &layout, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t drops = 0;
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                walk_.on_drops(drops);
            }
        }
        const auto held = static_cast<std::size_t>(io_uring_recvmsg_payload_length(out, size, &layout));
        const auto* bytes = static_cast<const std::byte*>(io_uring_recvmsg_payload(out, &layout));
        walk_.on_datagram(std::span<const std::byte>(bytes, std::min(held, datagram_size)),
                          static_cast<const sockaddr*>(io_uring_recvmsg_name(out)),
                          static_cast<socklen_t>(out->namelen), Clock::now());
    }

    void send(std::span<const std::byte> datagram, const boost::asio::ip::udp::endpoint& target) override {
        io_uring_sqe& e = loop_.sqe();
        io_uring_prep_send(&e, fd_, datagram.data(), datagram.size(), 0);
        io_uring_prep_send_set_addr(&e, reinterpret_cast<const sockaddr*>(target.data()),
                                    static_cast<std::uint16_t>(target.size()));
        io_uring_sqe_set_data64(&e, user_data(this, op_send));
        ++in_flight_;
    }

    bool take_report(std::span<std::byte> payload, QueuedError& out) override {
        return take_queued_error(fd_, payload, out);
    }

    bool read_drops(std::uint32_t& drops) override { return read_socket_drops(fd_, drops); }

    void close() override {
        if (closing_) return;
        closing_ = true;
        if (receiving_) {
            loop_.cancel(user_data(this, op_receive), user_data(this, op_cancel));
            ++in_flight_;
        }
    }

    // Called last by every entry point (a completion, a deadline, the start),
    // so that nothing touches the record after it has gone.
    void release_if_done() {
        if (!closing_ || in_flight_ != 0) return;
        loop_.unstarve(starved_);
        ::close(fd_);
        const std::shared_ptr<WalkPlan> plan = walk_.shared_plan();
        delete this;
        session_gone(*plan);
    }

    RingLoop& loop_;
    BufferGroup* buffers_ = nullptr;
    DeadlineLink deadline_{*this};
    StarvedLink starved_{*this};
    int family_;
    int fd_;
    std::uint16_t in_flight_ = 0;
    bool receiving_ = false;
    bool closing_ = false;
    WalkerSession walk_;
};

}  // namespace

void start_session(RingLoop& loop, std::size_t loop_index, TaskId id, Descriptor socket,
                   std::shared_ptr<WalkPlan> plan, std::shared_ptr<WalkerCounters> counters,
                   Sender<WalkResult> reports) {
    // Only the record's address goes through the loop's queue, which then
    // needs no allocation per session.
    auto* session = new RingSession(loop, loop_index, id, std::move(socket), std::move(plan),
                                    std::move(counters), std::move(reports));
    loop.post([session] { session->start(); });
}

}  // namespace brindel::ring
