/*
 * Wraps recvmsg, sendmsg and socket options so that control data travels with UDP datagrams. The
 * enable functions come first, as the kernel attaches or queues nothing they did not ask for.
 * InfoReceiver::receive then takes a datagram and lets read_control fill a ReceivedInfo, which
 * send_from hands to write_source_control so that the reply leaves from the address that was
 * asked. take_queued_error and read_socket_drops stand apart from this path and query the socket
 * directly. Results live in the caller's structures.
 */
#include "wire/udp_msg.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <linux/errqueue.h>
#include <sys/uio.h>

namespace brindel {

namespace {

bool set_int(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

bool enable_drop_count(int fd) { return set_int(fd, SOL_SOCKET, SO_RXQ_OVFL, 1); }

bool enable_local_address(int fd, int family) {
    // Every family other than AF_INET6 is treated as IPv4.
    if (family != AF_INET6) return set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    // A dual-stack socket also receives IPv4 datagrams, whose local address
    // comes as IP_PKTINFO; a socket that is IPv6 only refuses it.
    (void)set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    // On an IPv6 socket this option alone decides the result.
    return set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
}

bool enable_error_queue(int fd, int family) {
    if (family == AF_INET6) return set_int(fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
    return set_int(fd, IPPROTO_IP, IP_RECVERR, 1);
}

void read_control(const msghdr& msg, ReceivedInfo& info) {
    // `info` may be reused between receives, so an old local address must not survive. The drop
    // count is left alone: it is cumulative, and the last known value stays valid when a message
    // brings none.
    info.have_local = false;
    auto& m = const_cast<msghdr&>(msg);  // CMSG_NXTHDR takes no const message
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            // Copied out because CMSG_DATA is not guaranteed to be aligned for the structure. If a
            // message holds both kinds of local address, the later one wins, as each branch
            // overwrites the family and the interface.
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            info.have_local = true;
            info.family = AF_INET;
            info.local4 = pi.ipi_addr;
            info.interface = static_cast<unsigned>(pi.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            info.have_local = true;
            info.family = AF_INET6;
            info.local6 = pi.ipi6_addr;
            info.interface = pi.ipi6_ifindex;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&info.drops, CMSG_DATA(c), sizeof info.drops);
            info.have_drops = true;
        }
    }
}

// Borrows the buffer, which must outlive this object; each receive overwrites the datagram before
// it.
InfoReceiver::InfoReceiver(std::span<std::byte> buffer) : buffer_(buffer) {}

long InfoReceiver::receive(int fd, ReceivedInfo& info) {
    iovec iov{buffer_.data(), buffer_.size()};
    // Built anew for each call, because recvmsg writes the actual lengths back into it.
    msghdr msg{};
    msg.msg_name = &info.source;
    msg.msg_namelen = sizeof info.source;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control_;
    msg.msg_controllen = sizeof control_;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return -1;
    info.source_size = msg.msg_namelen;
    read_control(msg, info);
    // A datagram of 2000 bytes in a 1500-byte buffer yields 1500, just like one of exactly 1500,
    // so a caller that must notice oversized datagrams needs spare room. 0 is an empty datagram,
    // not an end.
    return static_cast<long>(static_cast<std::size_t>(n) < buffer_.size() ? n : static_cast<ssize_t>(buffer_.size()));
}

std::size_t write_source_control(const ReceivedInfo& from, unsigned char* control) {
    // Clears the padding too, so no stray stack bytes go to the kernel.
    std::memset(control, 0, source_control_size);
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    // Any other family takes the IPv6 path, so `from` must hold a local address.
    if (from.family == AF_INET) {
        // The reply's source is the request's destination; the route picks the interface.
        in_pktinfo pi{};
        pi.ipi_spec_dst = from.local4;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof pi);
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        // The padded length, not cmsg_len: on 64-bit Linux the 12 bytes of in_pktinfo give a
        // cmsg_len of 28 and a space of 32. The IPv6 form needs 36 and 40, and 40 is what
        // source_control_size provides.
        return CMSG_SPACE(sizeof pi);
    }
    // The interface goes along, which a link-local source needs.
    in6_pktinfo pi{};
    pi.ipi6_addr = from.local6;
    pi.ipi6_ifindex = from.interface;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
}

long send_from(int fd, std::span<const std::byte> datagram, const sockaddr* to, socklen_t to_size,
               const ReceivedInfo& from) {
    iovec iov{const_cast<std::byte*>(datagram.data()), datagram.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_size;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[source_control_size];
    // Without a local address no control data is attached and the kernel chooses the source.
    if (from.have_local) {
        msg.msg_control = control;
        msg.msg_controllen = write_source_control(from, control);
    }
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT);
    return static_cast<long>(n);
}

bool take_queued_error(int fd, std::span<std::byte> payload, QueuedError& out) {
    iovec iov{payload.data(), payload.size()};
    msghdr msg{};
    msg.msg_name = &out.destination;
    msg.msg_namelen = sizeof out.destination;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[512];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_ERRQUEUE changes what the fields mean: the name is where the failed datagram was going,
    // the data is its payload, and the error itself comes as control data. The entry is removed,
    // so calling until false empties the queue.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return false;
    out.payload_size = static_cast<std::size_t>(n) < payload.size() ? static_cast<std::size_t>(n) : payload.size();
    // Resets what an earlier entry may have left in `out`. If no error record follows, the result
    // is still true, with error 0 and with type, code and ipv6 as they were.
    out.offender.ss_family = 0;
    out.error = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4 && !v6) continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        // Taken from the origin of the error, not from the level of the control message.
        out.ipv6 = ee.ee_origin == SO_EE_ORIGIN_ICMP6;
        out.type = ee.ee_type;
        out.code = ee.ee_code;
        out.error = static_cast<int>(ee.ee_errno);
        // The offender's address follows the extended error record.
        const auto* offender = reinterpret_cast<const unsigned char*>(CMSG_DATA(c)) + sizeof ee;
        // What cmsg_len leaves for the address: on 64-bit Linux an IPv4 record has 48 - 32 = 16
        // bytes, one sockaddr_in. The copy below is bounded by it so as not to read past the
        // record.
        const std::size_t room = c->cmsg_len - CMSG_LEN(sizeof ee);
        sockaddr_storage address{};
        std::memcpy(&address, offender, room < sizeof address ? room : sizeof address);
        if (address.ss_family == AF_INET || address.ss_family == AF_INET6) out.offender = address;
    }
    return true;
}

// SO_MEMINFO reads the socket itself. A lookup by address through sock_diag
// finds one socket of a SO_REUSEPORT group, not necessarily this one, so it is
// asked only where SO_MEMINFO is missing, and then for this socket's cookie.
bool read_socket_drops(int fd, std::uint32_t& drops) {
    std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t meminfo_size = sizeof meminfo;
    // The kernel writes back how much it filled in. The drop count is the counter at index 8, so
    // at least 36 bytes are needed before it can be trusted to be there.
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &meminfo_size) == 0 &&
        meminfo_size >= (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
        drops = meminfo[SK_MEMINFO_DROPS];
        return true;
    }
    std::uint64_t cookie = 0;
    socklen_t cookie_size = sizeof cookie;
    const bool have_cookie = ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &cookie_size) == 0;
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    ask.request.sdiag_protocol = IPPROTO_UDP;
    // Extension n is requested by bit n - 1: INET_DIAG_SKMEMINFO is 7, which gives 0x40.
    ask.request.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
    // All state bits are set, so the socket's state does not exclude it.
    ask.request.idiag_states = ~0u;
    // The cookie goes in as two halves, low one first: 0x100000002 becomes 2 and 1.
    // INET_DIAG_NOCOOKIE matches any socket, so without a cookie the address alone decides.
    ask.request.id.idiag_cookie[0] = have_cookie ? static_cast<std::uint32_t>(cookie) : INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = have_cookie ? static_cast<std::uint32_t>(cookie >> 32) : INET_DIAG_NOCOOKIE;
    // The kernel looks the socket up as the receiver of a datagram sent to
    // the destination of the request, which is therefore the socket's own address.
    if (local.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(local);
        // Port and address are already in network byte order, which the request expects, so they
        // are copied unconverted.
        ask.request.id.idiag_dport = a.sin_port;
        std::memcpy(ask.request.id.idiag_dst, &a.sin_addr, 4);
    } else if (local.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
        ask.request.id.idiag_dport = a.sin6_port;
        std::memcpy(ask.request.id.idiag_dst, &a.sin6_addr, 16);
    } else {
        return false;
    }
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return false;
    bool found = false;
    alignas(nlmsghdr) unsigned char answer[1024];
    if (::send(diag, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        const ssize_t n = ::recv(diag, answer, sizeof answer, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
        // A refusal arrives as a message of another type and leaves `found` false.
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The bytes of attributes after the fixed part. It is signed because RTA_NEXT
            // subtracts each padded attribute from it and may go below zero, which ends the loop.
            int room = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (const rtattr* a = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(a, room); a = RTA_NEXT(a, room)) {
                if (a->rta_type != INET_DIAG_SKMEMINFO || RTA_PAYLOAD(a) < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
                    continue;
                }
                std::memcpy(&drops, static_cast<const unsigned char*>(RTA_DATA(a)) + SK_MEMINFO_DROPS * sizeof(std::uint32_t),
                            sizeof drops);
                found = true;
            }
        }
    }
    ::close(diag);
    // On false, `drops` still holds the caller's value.
    return found;
}

}  // namespace brindel
