#pragma once
// Datagram system calls with ancillary data, which Asio's socket operations
// do not carry: receiving a request together with the local address it was
// sent to and the socket's drop count, sending a reply from that same
// address, and reading the ICMP errors the kernel queued for a socket.
// Waiting for readiness and every decision about a datagram stay with the
// callers; nothing here logs, allocates or blocks.

#include <cstddef>
#include <cstdint>
#include <span>

#include <netinet/in.h>
#include <sys/socket.h>

namespace brindel {

// Asks the kernel to report, with every received datagram, the socket's count
// of datagrams dropped for want of buffer space (SO_RXQ_OVFL); false on failure.
bool enable_drop_count(int fd);

// Asks the kernel to report, with every received datagram, the local address
// it was sent to (IP_PKTINFO, IPV6_RECVPKTINFO); false on failure.
bool enable_local_address(int fd, int family);

// Asks the kernel to queue ICMP errors for the socket, also when it is not
// connected (IP_RECVERR, IPV6_RECVERR); false on failure.
bool enable_error_queue(int fd, int family);

// One received datagram's sender, the local address it was sent to and the
// socket's drop count at the time, as far as the kernel told them.
struct ReceivedInfo {
    sockaddr_storage source{};
    socklen_t source_size = 0;
    bool have_local = false;
    int family = 0;            // of the local address: AF_INET or AF_INET6
    in_addr local4{};          // AF_INET
    in6_addr local6{};         // AF_INET6
    unsigned interface = 0;    // the interface the datagram came in on
    bool have_drops = false;
    std::uint32_t drops = 0;   // cumulative for the socket
};

// Reads the local address and the drop count from a received message's
// control data into `info` (what it lacks stays unset).
void read_control(const msghdr& msg, ReceivedInfo& info);

// The room that write_source_control needs.
inline constexpr std::size_t source_control_size = CMSG_SPACE(sizeof(in6_pktinfo));

// Writes the control data that makes a reply leave from the local address
// `from` was sent to (which it must have) into `control`, which is
// source_control_size bytes and aligned for cmsghdr; returns its length.
std::size_t write_source_control(const ReceivedInfo& from, unsigned char* control);

// A reusable receive of one datagram into a caller's buffer, with room for
// its ancillary data; set up once per socket so that a receive is one call.
class InfoReceiver {
public:
    explicit InfoReceiver(std::span<std::byte> buffer);
    InfoReceiver(const InfoReceiver&) = delete;
    InfoReceiver& operator=(const InfoReceiver&) = delete;

    // One non-blocking recvmsg: the datagram's length (cut to the buffer) with
    // `info` filled in, or -1 with errno set (EAGAIN when nothing is there).
    long receive(int fd, ReceivedInfo& info);

private:
    std::span<std::byte> buffer_;
    alignas(cmsghdr) unsigned char control_[128];
};

// Sends `datagram` to `to` from the local address the request was sent to
// (when `from` has one), so that a host with several addresses answers from
// the one it was asked on; one non-blocking sendmsg, -1 with errno on failure.
long send_from(int fd, std::span<const std::byte> datagram, const sockaddr* to, socklen_t to_size,
               const ReceivedInfo& from);

// What one queued ICMP error says: its type and code, who sent it, and the
// datagram that caused it (the start of its payload and where it was going).
struct QueuedError {
    bool ipv6 = false;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    int error = 0;                      // the errno the error stands for
    sockaddr_storage offender{};        // the sender of the ICMP message; family 0 when unknown
    sockaddr_storage destination{};     // where the offending datagram was sent
    std::size_t payload_size = 0;
};

// Reads the kernel's count of datagrams that UDP socket `fd` dropped for want
// of buffer space, as it is now (SO_MEMINFO, or sock_diag where that is missing). The count that comes with
// each received datagram is the one from when that datagram was queued, so
// drops after the last one are seen only this way. False when the kernel
// cannot tell.
bool read_socket_drops(int fd, std::uint32_t& drops);

// Takes one entry off the socket's error queue without blocking; its offending
// payload goes into `payload`. False when the queue is empty (or on error).
bool take_queued_error(int fd, std::span<std::byte> payload, QueuedError& out);

}  // namespace brindel
