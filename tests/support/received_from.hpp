#pragma once
// What the kernel tells a bouncer port of a datagram's source, made up for
// tests of the answer rules: the source address and port, and nothing else.

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "bouncer/bouncer_answer.hpp"

namespace brindel::test {

// A datagram from IPv4 `address`:`port`.
inline ReceivedInfo from(const char* address, std::uint16_t port) {
    ReceivedInfo info;
    auto& s = reinterpret_cast<sockaddr_in&>(info.source);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, address, &s.sin_addr);
    info.source_size = sizeof(sockaddr_in);
    return info;
}

// A datagram from IPv6 `address`:`port`.
inline ReceivedInfo from6(const char* address, std::uint16_t port) {
    ReceivedInfo info;
    auto& s = reinterpret_cast<sockaddr_in6&>(info.source);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &s.sin6_addr);
    info.source_size = sizeof(sockaddr_in6);
    return info;
}

}  // namespace brindel::test
