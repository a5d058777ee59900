/*
 * Opens, binds and uses one UDP socket, and reports failure through return values instead of
 * exceptions. Both constructors follow the same steps: create the socket, set the receive timeout,
 * bind, then ask the kernel which port it got. After a failure on the way bound() stays false, so
 * a test has to check it before relying on port(). The two receive methods share one helper and
 * differ only in whether they wait.
 */
#include "udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

namespace brindel::test {

namespace {

// Any family other than AF_INET is treated as IPv6, here and in length(); the two must agree,
// since the address and its size are passed to the kernel together.
sockaddr_storage loopback(int family, std::uint16_t port) {
    sockaddr_storage s{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
    }
    return s;
}

socklen_t length(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

std::uint16_t port_of(const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

}  // namespace

UdpPeer::UdpPeer(int family, std::uint16_t port) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Leaves fd_ at -1, which the destructor checks, and bound_ false.
    if (fd_ < 0) return;
    // A bounded wait: a test that expects a reply fails rather than hangs.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_storage local = loopback(family, port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length(family)) == 0;
    socklen_t len = sizeof local;
    // With port 0 the kernel picks one at bind, so the number is read back from the socket;
    // getsockname() overwrites `local` with it.
    if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0) port_ = port_of(local);
}

UdpPeer::UdpPeer(const char* ipv4_address, std::uint16_t port) : family_(AF_INET) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // A text that is not an IPv4 address leaves an open but unbound socket, which the destructor
    // still closes.
    if (::inet_pton(AF_INET, ipv4_address, &local.sin_addr) != 1) return;
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    socklen_t len = sizeof local;
    if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0) port_ = ntohs(local.sin_port);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpPeer::send(std::span<const std::byte> bytes, std::uint16_t to) {
    const sockaddr_storage peer = loopback(family_, to);
    const auto n =
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer), length(family_));
    // A failed sendto() gives -1, which equals no real size, so errors and short sends both come
    // out as false. An empty span sends an empty datagram and gives true.
    return n == static_cast<ssize_t>(bytes.size());
}

bool UdpPeer::send_to(std::span<const std::byte> bytes, const char* ipv4_address, std::uint16_t to) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(to);
    if (::inet_pton(AF_INET, ipv4_address, &peer.sin_addr) != 1) return false;
    const auto n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    return n == static_cast<ssize_t>(bytes.size());
}

namespace {

std::optional<UdpPeer::Datagram> receive_from(int fd, int flags) {
    // A datagram longer than 512 bytes is cut to this size without any sign of it.
    std::vector<std::byte> buffer(512);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(&peer), &len);
    // Covers the timeout, nothing waiting, and real errors alike. An empty datagram has n == 0 and
    // is returned as a Datagram without bytes.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = peer.ss_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
    ::inet_ntop(peer.ss_family, address, text, sizeof text);
    return UdpPeer::Datagram{std::move(buffer), port_of(peer), text};
}

}  // namespace

std::optional<UdpPeer::Datagram> UdpPeer::receive() { return receive_from(fd_, 0); }

// MSG_DONTWAIT overrides the socket's five-second timeout for this one call.
std::optional<UdpPeer::Datagram> UdpPeer::try_receive() { return receive_from(fd_, MSG_DONTWAIT); }

}  // namespace brindel::test
