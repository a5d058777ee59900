/*
 * Opens UDP sockets with plain system calls and turns the first step that fails into one finished
 * message: the step, the address, the system's error text and, for a reached limit, a hint.
 * create_udp_descriptor does the work and returns an owning Descriptor; create_udp_socket runs it
 * and then passes ownership to an Asio socket. The remaining functions write addresses as text,
 * read back where a socket is bound, and read or raise the open-files limit, which is the one
 * piece of state here that belongs to the whole process.
 */
#include "wire/socket_utils.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindel {

namespace {

using boost::asio::ip::udp;

std::string os_error_text(int error) { return std::system_category().message(error); }

}  // namespace

// When a limit of the system is what stopped a large run, the message says
// which limit it is, so that the user knows what to raise.
std::string detail::limit_hint(const udp::endpoint& address, int error) {
    if (error == EMFILE) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            return " (the open-files limit RLIMIT_NOFILE is " + std::to_string(limit.rlim_cur) +
                   "; raise the hard limit, e.g. ulimit -Hn, or use fewer sessions or ports)";
        }
    }
    if (error == ENFILE) return " (the system-wide limit on open files, fs.file-max, is reached)";
    // Port 0 asks the kernel to choose, so "in use" then means it found none free. For a fixed
    // port the same error only says that this port is taken, and no hint is added.
    if (error == EADDRINUSE && address.port() == 0) {
        return " (no free port left in the local port range, net.ipv4.ip_local_port_range)";
    }
    return {};
}

namespace {

std::string failure(const char* phrase, const udp::endpoint& address, int error) {
    return std::string(phrase) + endpoint_text(address) + ": " + os_error_text(error) + detail::limit_hint(address, error);
}

// The kernel takes the size as an int. A larger request is clamped to the
// largest int, which the kernel then caps at its own maximum: passing only
// the low 32 bits would turn 4 GiB into 0 and leave the smallest buffer.
int buffer_size_arg(std::uint64_t size) {
    return size > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// True means that the kernel accepted the option, not that it granted the full size, since a cap
// is applied without an error.
bool set_buffer(int fd, int option, std::uint64_t size) {
    const int value = buffer_size_arg(size);
    return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) {
        return false;
    }
    // F_SETFL replaces the whole set of status flags, so the ones already set are passed back
    // along with O_NONBLOCK.
    return (flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Closes `fd` without disturbing the errno of the failure being reported.
Result<Descriptor> close_and_fail(int fd, const char* phrase, const udp::endpoint& address) {
    // Must run straight after the failing call: any call in between could replace errno before it
    // is saved here.
    const int error = errno;
    ::close(fd);
    return Result<Descriptor>::failure(failure(phrase, address, error), os_error(error));
}

}  // namespace

Descriptor::~Descriptor() {
    // 0 is a valid descriptor; only a negative value means that nothing is owned.
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
    // Without this check a self-move would close the descriptor and then forget it.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        family_ = o.family_;
        // Leaves one owner. Otherwise both destructors would close the same number, which by then
        // may belong to another open file.
        o.fd_ = -1;
    }
    return *this;
}

// From here on the caller has to close the descriptor; family() keeps its value.
int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Result<Descriptor> create_udp_descriptor(const udp::endpoint& address, std::optional<std::uint64_t> recv_buffer,
                                         std::optional<std::uint64_t> send_buffer, bool nonblocking,
                                         PortSharing sharing) {
    const udp protocol = address.protocol();
    // SOCK_CLOEXEC keeps the socket out of programs this process starts, which could otherwise
    // hold the port after it is closed here.
    const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        const int error = errno;
        return Result<Descriptor>::failure(failure("Failed to create socket for ", address, error), os_error(error));
    }
    // Buffers are sized before bind, so the first datagram that can arrive already meets the
    // requested size.
    if (recv_buffer && !set_buffer(fd, SO_RCVBUF, *recv_buffer)) {
        return close_and_fail(fd, "Failed to set recv buffer on ", address);
    }
    if (send_buffer && !set_buffer(fd, SO_SNDBUF, *send_buffer)) {
        return close_and_fail(fd, "Failed to set send buffer on ", address);
    }
    if (nonblocking && !make_nonblocking(fd)) {
        return close_and_fail(fd, "Failed to set nonblocking on ", address);
    }
    const int one = 1;
    // Has to precede bind, and every member of the group needs it: bind fails with EADDRINUSE if a
    // socket already on the address lacks it.
    if (sharing == PortSharing::Group && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        return close_and_fail(fd, "Failed to share the port of ", address);
    }
    // The endpoint holds the complete sockaddr, so an IPv6 address is bound
    // with the flow information and scope id it carries.
    if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) == -1) {
        return close_and_fail(fd, "Failed to bind ", address);
    }
    return Descriptor(fd, protocol.family());
}

std::uint16_t local_port(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
    // Ports are stored in network byte order: 6001 is 0x1771, which a little-endian host would
    // read as 0x7117, or 28951, without ntohs.
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return 0;
}

std::string local_address(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
    return sockaddr_text(reinterpret_cast<const sockaddr*>(&local));
}

Result<udp::socket> create_udp_socket(const boost::asio::any_io_executor& executor, const udp::endpoint& address,
                                      std::optional<std::uint64_t> recv_buffer,
                                      std::optional<std::uint64_t> send_buffer) {
    // Relies on the defaults of create_udp_descriptor: non-blocking, and the port not shared.
    Result<Descriptor> made = create_udp_descriptor(address, recv_buffer, send_buffer);
    if (!made) return made.failed();
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(address.protocol(), made.value().get(), ec);
    if (ec) {
        return Result<udp::socket>::failure("Failed to convert socket on " + endpoint_text(address) + ": " +
                                                ec.message(),
                                            ec);
    }
    // Released only after assign succeeded. On the error path above, the Descriptor still owns the
    // socket and closes it; without this call both owners would close it.
    made.value().release();
    return Result<udp::socket>(std::move(socket));
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    std::string text;
    const bool v6 = endpoint.address().is_v6();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (v6) text += '[';
    text += endpoint.address().to_string();
    if (v6) text += ']';
    text += ':';
    text += std::to_string(endpoint.port());
    return text;
}

// Reads the full structure of the family it finds, so `address` must point to at least that many
// bytes, as the sockaddr_storage in local_address does.
std::string sockaddr_text(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        udp::endpoint e;
        std::memcpy(e.data(), address, sizeof(sockaddr_in));
        return endpoint_text(e);
    }
    if (address->sa_family == AF_INET6) {
        udp::endpoint e(boost::asio::ip::address_v6::any(), 0);
        std::memcpy(e.data(), address, sizeof(sockaddr_in6));
        return endpoint_text(e);
    }
    return "unknown address";
}

std::uint64_t open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // An unlimited setting is reported as 1048576 (1 << 20), so callers get a usable number
    // instead of the largest 64-bit value.
    return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
}

void raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
        return;
    }
    // Only the soft limit changes; a process may raise it as far as its hard limit without
    // privileges.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace brindel
