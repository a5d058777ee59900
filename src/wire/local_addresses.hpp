#pragma once
// The addresses of this host, as far as a datagram's source is concerned: the
// loopback ranges, the address a datagram was sent to, and the addresses of
// the host's interfaces, kept current. The bouncer uses it to
// recognise datagrams that it sent itself; routing is left to the kernel.

#include <sys/socket.h>

#include "wire/udp_msg.hpp"

namespace brindel {

// Whether `source` (IPv4, IPv6 or IPv4-mapped IPv6) is an address of this host:
// a loopback address, the local address the datagram was received on, or an
// address that an interface has (kept current as addresses come and go).
bool is_local_address(const sockaddr* source, const ReceivedInfo& received);

}  // namespace brindel
