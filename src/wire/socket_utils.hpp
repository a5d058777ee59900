#pragma once
// Creation of every UDP socket of the bouncer and the walker: a descriptor
// made, sized, non-blocking and bound with plain system calls, then handed to
// Asio. Failures come back as finished message texts; this module logs nothing.

#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.hpp"

namespace brindel {

// The completion token of socket operations on the datagram path: errors come
// back as values, and the operation needs no coroutine frame of its own.
inline constexpr auto as_value = boost::asio::as_tuple(boost::asio::deferred);

// A socket's descriptor that is closed when it goes, unless released.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(int fd, int family) : fd_(fd), family_(family) {}
    ~Descriptor();
    Descriptor(Descriptor&& o) noexcept : fd_(o.fd_), family_(o.family_) { o.fd_ = -1; }
    Descriptor& operator=(Descriptor&& o) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // AF_INET or AF_INET6.
    int family() const { return family_; }
    // Hands the descriptor over; this object no longer closes it.
    int release();

private:
    int fd_ = -1;
    int family_ = 0;
};

// How a bound socket shares its address: alone, or as one of a group of
// sockets bound to the same address (SO_REUSEPORT), among which the kernel
// spreads the flows that arrive.
enum class PortSharing { Alone, Group };

// Creates a UDP socket bound to `address`, with the given buffer sizes (the
// system's defaults when absent), non-blocking unless asked otherwise; or the
// message "Failed to <step> <address>: <system error>".
Result<Descriptor> create_udp_descriptor(const boost::asio::ip::udp::endpoint& address,
                                         std::optional<std::uint64_t> recv_buffer,
                                         std::optional<std::uint64_t> send_buffer, bool nonblocking = true,
                                         PortSharing sharing = PortSharing::Alone);

// The soft limit on open files of this process; 0 when it cannot be read.
std::uint64_t open_files_limit();

// The port a socket is bound to; 0 when it cannot be read.
std::uint16_t local_port(int fd);

// The address a socket is bound to as sockaddr_text writes it; empty when it cannot be read.
std::string local_address(int fd);

// Creates a UDP socket bound to `address` as create_udp_descriptor does,
// registered with `executor`.
Result<boost::asio::ip::udp::socket> create_udp_socket(const boost::asio::any_io_executor& executor,
                                                       const boost::asio::ip::udp::endpoint& address,
                                                       std::optional<std::uint64_t> recv_buffer,
                                                       std::optional<std::uint64_t> send_buffer);

// The display form of an address: "127.0.0.1:6001" for IPv4, "[::1]:6001" for IPv6.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// The display form of a socket address, as endpoint_text writes it; "unknown
// address" for a family other than IPv4 and IPv6.
std::string sockaddr_text(const sockaddr* address);

// Raises the soft limit on open descriptors to the hard limit; keeps the
// current limit if that is not allowed.
void raise_open_files_limit();

namespace detail {
// The words added to a failure that a limit of the system caused (open files,
// local ports), naming that limit; empty for any other error.
std::string limit_hint(const boost::asio::ip::udp::endpoint& address, int error);

}  // namespace detail

}  // namespace brindel
