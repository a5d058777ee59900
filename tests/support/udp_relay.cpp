/*
 * Relays datagrams on one background thread that polls the public sockets, one socket per flow,
 * and a pipe used only to stop it. A datagram from a sender finds or creates its flow and goes to
 * the inner port; a reply arriving on the flow's socket goes back through the public socket. The
 * socket lists are filled before the thread starts and flows_ is touched by that thread alone
 * until it is joined, so neither needs a lock. The counters are atomic because tests read them
 * while the relay runs.
 */
#include "udp_relay.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindel::test {

namespace {

int loopback_socket(std::uint16_t port) {
    // Non-blocking, because poll() can report a socket that then has nothing to read, and a
    // blocking read there would stall the whole relay.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

UdpRelay::UdpRelay(std::uint16_t public_low, std::uint16_t inner_low, std::uint16_t count,
                   std::vector<std::uint16_t> dropped)
    : inner_low_(inner_low) {
    for (std::uint16_t i = 0; i < count; ++i) {
        const auto port = static_cast<std::uint16_t>(public_low + i);
        const int fd = loopback_socket(port);
        bound_ = bound_ && fd >= 0;
        // A failed socket is stored as -1 too, so that index i still means port public_low + i in
        // public_fds_ and drops_. poll() ignores negative descriptors.
        public_fds_.push_back(fd);
        drops_.push_back(std::find(dropped.begin(), dropped.end(), port) != dropped.end());
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    // Comes last, since the thread uses the socket lists and the pipe right away.
    thread_ = std::thread([this] { relay(); });
}

UdpRelay::~UdpRelay() {
    const char stop = 0;
    [[maybe_unused]] const auto written = ::write(wake_[1], &stop, 1);
    // The join must come before any close: the thread may still be polling these descriptors, and
    // it alone changes flows_.
    thread_.join();
    for (const int fd : public_fds_) {
        if (fd >= 0) ::close(fd);
    }
    for (const auto& [key, flow] : flows_) ::close(flow.fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void UdpRelay::relay() {
    for (;;) {
        // Rebuilt each round, because flows may have been added. The order is public sockets, then
        // flows, then the pipe; the index arithmetic below depends on it.
        std::vector<pollfd> polls;
        for (const int fd : public_fds_) polls.push_back({fd, POLLIN, 0});
        std::vector<const Flow*> flows;
        for (const auto& [key, flow] : flows_) {
            polls.push_back({flow.fd, POLLIN, 0});
            // The pointer stays valid while from_sender() inserts, as std::map does not move its
            // elements and no flow is erased.
            flows.push_back(&flow);
        }
        polls.push_back({wake_[0], POLLIN, 0});
        if (::poll(polls.data(), polls.size(), -1) < 0) continue;
        if (polls.back().revents != 0) return;
        for (std::size_t i = 0; i < public_fds_.size(); ++i) {
            if (polls[i].revents != 0) from_sender(i);
        }
        // Counts the local list, not flows_: a flow created just above has no entry in `polls` and
        // is first polled in the next round.
        for (std::size_t i = 0; i < flows.size(); ++i) {
            if (polls[public_fds_.size() + i].revents != 0) from_inner(*flows[i]);
        }
    }
}

void UdpRelay::from_sender(std::size_t index) {
    std::array<std::byte, 512> buffer{};
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    const ssize_t n = ::recvfrom(public_fds_[index], buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &size);
    if (n < 0) return;
    // Comes before the flow lookup, so a dropping port never opens a flow.
    if (drops_[index]) {
        ++dropped_;
        return;
    }
    // 32 bits of address above 16 bits of port, so no two senders share a key. Both stay in
    // network byte order, as the value is only compared.
    const std::uint64_t who = (std::uint64_t{sender.sin_addr.s_addr} << 16) | sender.sin_port;
    auto found = flows_.find({index, who});
    if (found == flows_.end()) {
        const int fd = loopback_socket(0);
        sockaddr_in inner{};
        inner.sin_family = AF_INET;
        inner.sin_port = htons(static_cast<std::uint16_t>(inner_low_ + index));
        inner.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting lets send() go without an address and makes the kernel accept only what comes
        // from this inner port. With inner_low_ 6000, index 2 leads to 6002.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&inner), sizeof inner) != 0) std::abort();
        std::vector<std::byte> address(sizeof sender);
        std::memcpy(address.data(), &sender, sizeof sender);
        found = flows_.emplace(std::pair{index, who}, Flow{fd, index, std::move(address)}).first;
    }
    if (::send(found->second.fd, buffer.data(), static_cast<std::size_t>(n), 0) == n) ++forwarded_;
}

void UdpRelay::from_inner(const Flow& flow) {
    std::array<std::byte, 512> buffer{};
    const ssize_t n = ::recv(flow.fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return;
    // Sent from the public socket, so that the sender sees the reply come from the port it wrote
    // to.
    const auto sent = ::sendto(public_fds_[flow.index], buffer.data(), static_cast<std::size_t>(n), 0,
                               reinterpret_cast<const sockaddr*>(flow.sender.data()),
                               static_cast<socklen_t>(flow.sender.size()));
    if (sent == n) ++returned_;
}

}  // namespace brindel::test
