#include "engine/epoll/epoll_port.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <sys/epoll.h>
#include <unistd.h>

#include "bouncer/bouncer_answer.hpp"
#include "engine/held_replies.hpp"
#include "wire/udp_msg.hpp"

namespace brindel::epoll {

namespace {

// How many datagrams a port takes in one look before the loop's other
// records get their turn; the loop looks again while the socket holds more.
constexpr int receive_batch = 32;

// A reply that found the send buffer full, kept until there is room.
struct HeldReply {
    std::array<std::byte, largest_datagram> datagram{};
    std::size_t size = 0;
    ReceivedInfo request;
};

class EpollPort final : public Record {
public:
    EpollPort(EpollLoop& loop, TaskId id, Descriptor socket, std::shared_ptr<BouncerCounters> counters,
              std::shared_ptr<PortGroup> group, std::uint16_t port, std::uint16_t member)
        : loop_(loop),
          counters_(std::move(counters)),
          group_(std::move(group)),
          id_(id),
          family_(socket.family()),
          fd_(socket.release()),
          port_(port),
          member_(member) {
        owner_ = HeldOwner{id_, counters_.get(), &group_->rules};
    }

    void start() {
        const PortRules& rules = group_->rules;
        start_port_socket(id_, fd_, family_, port_, rules, member_);
        if (rules.routes) delayed_ = &loop_.held_replies(rules.routes->limits().most);
        repeats_ = &loop_.repeat_guard();
        loop_.watch(fd_, *this, EPOLLIN);
    }

    void on_ready(std::uint32_t events) override {
        if ((events & EPOLLOUT) != 0 && held_) {
            send_held();
            loop_.rewatch(fd_, *this, EPOLLIN);
        }
        for (int taken = 0; taken < receive_batch && !held_; ++taken) {
            if (!take_one()) break;
        }
    }

    // The port goes here, from a command, never during a look.
    void close() {
        loop_.unwatch(fd_);
        // A held reply gets its last try; what the socket holds was not
        // taken, and is not counted.
        if (held_) send_held();
        if (delayed_ != nullptr) delayed_->drop(owner_);
        port_closing(fd_, *counters_);
        close_port_socket(fd_, port_, group_->rules, member_);
        const std::shared_ptr<PortGroup> group = std::move(group_);
        delete this;
        group->port_gone();
    }

private:
    // Takes and answers one datagram; false once the socket is empty.
    bool take_one() {
        ReceivedInfo info;
        const long n = loop_.receiver().receive(fd_, info);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return false;
            receive_failed(id_, error, *counters_);
            return true;
        }
        const std::span<std::byte, largest_datagram> datagram = loop_.received();
        const ReplyPlan reply = answer(id_, port_, datagram, static_cast<std::size_t>(n), info, group_->rules,
                                       *repeats_, *counters_, member_);
        if (reply.size == 0) return true;
        const int from = reply.route.socket >= 0 ? reply.route.socket : fd_;
        if (reply.route.held()) {
            delayed_->hold(owner_, from, datagram.first(reply.size), info, Clock::now() + reply.route.delay);
            return true;
        }
        const long sent = send_from(from, datagram.first(reply.size),
                                    reinterpret_cast<const sockaddr*>(&info.source), info.source_size, info);
        // Another port's full send buffer is that port's to wait for; the reply is lost.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && from == fd_) {
            // A full send buffer: wait until it has room, then try once more,
            // and take nothing more until then.
            held_ = std::make_unique<HeldReply>();
            std::copy(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(reply.size),
                      held_->datagram.begin());
            held_->size = reply.size;
            held_->request = info;
            loop_.rewatch(fd_, *this, EPOLLOUT);
            return false;
        }
        reply_sent(id_, sent < 0 ? errno : 0, *counters_);
        return true;
    }

    // Sends the reply that waited for room, once, and counts how it went.
    void send_held() {
        const long sent = send(std::span<const std::byte>(held_->datagram).first(held_->size), held_->request);
        reply_sent(id_, sent < 0 ? errno : 0, *counters_);
        held_.reset();
    }

    long send(std::span<const std::byte> datagram, const ReceivedInfo& request) {
        return send_from(fd_, datagram, reinterpret_cast<const sockaddr*>(&request.source), request.source_size,
                         request);
    }

    EpollLoop& loop_;
    std::shared_ptr<BouncerCounters> counters_;
    std::shared_ptr<PortGroup> group_;
    std::unique_ptr<HeldReply> held_;
    HeldReplies* delayed_ = nullptr;  // the loop's replies held for their delay
    RepeatGuard* repeats_ = nullptr;  // the loop's requests answered last
    HeldOwner owner_;
    TaskId id_;
    int family_;
    int fd_;
    std::uint16_t port_;
    std::uint16_t member_;
};

}  // namespace

void* start_port(EpollLoop& loop, TaskId id, Descriptor socket, std::shared_ptr<BouncerCounters> counters,
                 std::shared_ptr<PortGroup> group, std::uint16_t port, std::uint16_t member) {
    group->port_started();
    auto* record = new EpollPort(loop, id, std::move(socket), std::move(counters), std::move(group), port, member);
    loop.post([record] { record->start(); });
    return record;
}

void close_port(EpollLoop& loop, void* record) {
    loop.post([port = static_cast<EpollPort*>(record)] { port->close(); });
}

}  // namespace brindel::epoll
