#include "engine/epoll/epoll_session.hpp"

#include <cerrno>
#include <utility>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/udp_msg.hpp"
#include "walker/walker_session.hpp"

namespace brindel::epoll {

namespace {

class EpollSession final : public Record, private DeadlineWaiter, private SessionIo {
public:
    EpollSession(EpollLoop& loop, std::size_t loop_index, TaskId id, Descriptor socket, std::shared_ptr<WalkPlan> plan,
                 std::shared_ptr<WalkerCounters> counters, Sender<WalkResult> reports)
        : loop_(loop),
          family_(socket.family()),
          fd_(socket.release()),
          walk_(*this, deadline_, std::move(plan), loop_index, std::move(counters), std::move(reports), id) {}

    void start() {
        loop_.watch(fd_, *this, EPOLLIN);
        walk_.start(fd_, family_, loop_.deadlines());
        release_if_done();
    }

    void on_ready(std::uint32_t events) override {
        if ((events & EPOLLOUT) != 0 && blocked_ != nullptr) send_again();
        if ((events & (EPOLLIN | EPOLLERR)) != 0 && !closing_) receive(events);
        release_if_done();
    }

private:
    void on_deadline() override {
        walk_.on_deadline();
        release_if_done();
    }

    // One datagram per look: the loop looks again while the socket holds
    // more, and a session waits for one reply at a time, so the look that
    // would only find the socket empty is saved.
    void receive(std::uint32_t events) {
        ReceivedInfo info;
        const long n = loop_.receiver().receive(fd_, info);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                // Readiness for an error with nothing to receive: the queue holds a report.
                if ((events & EPOLLERR) != 0) walk_.on_reports();
                return;
            }
            walk_.on_receive_error(error);
            return;
        }
        if (info.have_drops) walk_.on_drops(info.drops);
        walk_.on_datagram(std::span<const std::byte>(loop_.received().data(), static_cast<std::size_t>(n)),
                          reinterpret_cast<const sockaddr*>(&info.source), info.source_size, Clock::now());
    }

    void send(std::span<const std::byte> datagram, const boost::asio::ip::udp::endpoint& target) override {
        const long sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT, target.data(),
                                   static_cast<socklen_t>(target.size()));
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full send buffer: wait until it has room, then try once more.
            blocked_ = datagram.data();
            target_ = &target;
            loop_.rewatch(fd_, *this, EPOLLIN | EPOLLOUT);
            return;
        }
        walk_.on_sent(sent < 0 ? errno : 0);
    }

    void send_again() {
        const long sent = ::sendto(fd_, blocked_, datagram_size, MSG_DONTWAIT, target_->data(),
                                   static_cast<socklen_t>(target_->size()));
        const int error = sent < 0 ? errno : 0;
        blocked_ = nullptr;
        loop_.rewatch(fd_, *this, EPOLLIN);
        walk_.on_sent(error);
    }

    bool take_report(std::span<std::byte> payload, QueuedError& out) override {
        return take_queued_error(fd_, payload, out);
    }

    bool read_drops(std::uint32_t& drops) override { return read_socket_drops(fd_, drops); }

    void close() override { closing_ = true; }

    // Called last by every entry point (readiness, a deadline, the start), so
    // that nothing touches the record after it has gone.
    void release_if_done() {
        if (!closing_) return;
        loop_.unwatch(fd_);
        ::close(fd_);
        const std::shared_ptr<WalkPlan> plan = walk_.shared_plan();
        delete this;
        session_gone(*plan);
    }

    EpollLoop& loop_;
    DeadlineLink deadline_{*this};
    int family_;
    int fd_;
    bool closing_ = false;
    const std::byte* blocked_ = nullptr;  // a tracer waiting for room to be sent
    const boost::asio::ip::udp::endpoint* target_ = nullptr;
    WalkerSession walk_;
};

}  // namespace

void start_session(EpollLoop& loop, std::size_t loop_index, TaskId id, Descriptor socket,
                   std::shared_ptr<WalkPlan> plan, std::shared_ptr<WalkerCounters> counters,
                   Sender<WalkResult> reports) {
    // Only the record's address goes through the loop's queue, which then
    // needs no allocation per session.
    auto* session = new EpollSession(loop, loop_index, id, std::move(socket), std::move(plan), std::move(counters),
                                     std::move(reports));
    loop.post([session] { session->start(); });
}

}  // namespace brindel::epoll
