#pragma once
// A plain blocking UDP socket on the loopback address, for tests that play a
// peer of brindel (a client of the bouncer, a holder of a port). It uses the
// system calls directly, so that it shares nothing with the code under test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include <sys/socket.h>

namespace brindel::test {

class UdpPeer {
public:
    // Binds to `port` (0: one of the system's choice) on 127.0.0.1, or on ::1 for AF_INET6.
    explicit UdpPeer(int family = AF_INET, std::uint16_t port = 0);
    // Binds to `port` on another IPv4 loopback address, such as 127.0.0.2.
    UdpPeer(const char* ipv4_address, std::uint16_t port);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // Whether the bind succeeded, and the port bound.
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }

    // Sends `bytes` to `to` on the loopback address; whether all of them went.
    bool send(std::span<const std::byte> bytes, std::uint16_t to);

    // Sends `bytes` to `address`:`to` (IPv4); whether all of them went.
    bool send_to(std::span<const std::byte> bytes, const char* ipv4_address, std::uint16_t to);

    struct Datagram {
        std::vector<std::byte> bytes;
        std::uint16_t from = 0;
        std::string from_address;
    };
    // The next datagram (up to 512 bytes), or nothing after five seconds without one.
    std::optional<Datagram> receive();
    // A datagram that is waiting already, or nothing at once.
    std::optional<Datagram> try_receive();

private:
    int family_;
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
};

}  // namespace brindel::test
