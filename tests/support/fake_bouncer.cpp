#include "fake_bouncer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

namespace brindel::test {

FakeBouncer::FakeBouncer(std::uint64_t key, Script script, std::size_t ports, LogCapture* timeline)
    : key_(key), script_(std::move(script)), timeline_(timeline) {
    for (std::size_t i = 0; i < ports + 1; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fds_.push_back(fd);
        ports_.push_back(ntohs(a.sin_port));
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
}

FakeBouncer::~FakeBouncer() {
    const char stop = 0;
    [[maybe_unused]] const auto written = ::write(wake_[1], &stop, 1);
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

boost::asio::ip::udp::endpoint FakeBouncer::endpoint(std::size_t i) const { return loopback(port(i)); }

std::vector<Seen> FakeBouncer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

bool FakeBouncer::wait_for_seq(std::uint64_t seq, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.datagram.seq >= seq; });
    });
}

void FakeBouncer::serve() {
    using Clock = std::chrono::steady_clock;
    const std::size_t ports = fds_.size() - 1;
    std::vector<pollfd> polls;
    for (std::size_t i = 0; i < ports; ++i) polls.push_back({fds_[i], POLLIN, 0});
    polls.push_back({wake_[0], POLLIN, 0});
    std::vector<Pending> pending;
    for (;;) {
        // Sleep until a request comes, the next answer is due, or the destructor calls.
        int wait_ms = -1;
        if (!pending.empty()) {
            const auto due = std::min_element(pending.begin(), pending.end(),
                                              [](const Pending& a, const Pending& b) { return a.due < b.due; })
                                 ->due;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            wait_ms = static_cast<int>(std::max<long long>(left, 0));
        }
        ::poll(polls.data(), polls.size(), wait_ms);
        if (polls.back().revents != 0) return;
        for (std::size_t i = 0; i < ports; ++i) {
            for (;;) {
                std::array<std::byte, 64> buffer{};
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(fds_[i], buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                const DecodeResult decoded = decode(buffer.data(), static_cast<std::size_t>(n));
                if (!decoded || decoded.value().key != key_) continue;
                const Seen seen{i, ports_[i], ntohs(from.sin_port), decoded.value(), Clock::now(),
                                std::vector<std::byte>(buffer.begin(), buffer.begin() + n)};
                if (timeline_ != nullptr) {
                    timeline_->add(fmt::format("bouncer got seq {} from {}", seen.datagram.seq, seen.from_port));
                }
                const auto answers = script_(seen);
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(seen);
                    changed_.notify_all();
                }
                std::vector<std::byte> to(sizeof from);
                std::memcpy(to.data(), &from, sizeof from);
                for (const Answer& a : answers) {
                    const int fd = a.from_spare ? fds_.back() : fds_[i];
                    pending.push_back({Clock::now() + a.after, fd, to, a.bytes});
                }
            }
        }
        // Answers go out in the order they were made once they are due.
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            ::sendto(it->fd, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(it->to.data()),
                     static_cast<socklen_t>(it->to.size()));
            it = pending.erase(it);
        }
    }
}

std::vector<std::byte> bytes_of(const ProbeDatagram& d, std::size_t size) {
    std::array<std::byte, datagram_size> encoded{};
    encode(d, encoded);
    std::vector<std::byte> out(size, std::byte{0x5a});
    std::memcpy(out.data(), encoded.data(), std::min(size, datagram_size));
    return out;
}

Answer reply_to(const ProbeDatagram& request, std::uint16_t low, std::uint16_t high) {
    ProbeDatagram reply = request;
    reply.low = low;
    reply.high = high;
    return Answer{bytes_of(reply)};
}

boost::asio::ip::udp::endpoint loopback(std::uint16_t port) {
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

std::uint64_t fresh_key() {
    static std::atomic<std::uint64_t> next{0x5eed000000000000ULL + static_cast<std::uint64_t>(::getpid()) * 1000};
    return next++;
}

}  // namespace brindel::test
