#pragma once
// A port-translating relay on 127.0.0.1, standing in for a firewall that
// DNATs a range of public ports onto a bouncer's range: each datagram to
// public port P + i goes on to inner port B + i from a socket of its own per
// sender and port (a flow, as conntrack keeps it), and what comes back on
// that socket goes to the sender from P + i. Chosen public ports drop what
// they get, as a rule behind the translation would. It uses the system calls
// directly, so that it shares nothing with the code under test.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace brindel::test {

class UdpRelay {
public:
    // Binds public ports `public_low`.. for `count` ports and starts relaying
    // to `inner_low`..; datagrams to the public ports in `dropped` go nowhere.
    UdpRelay(std::uint16_t public_low, std::uint16_t inner_low, std::uint16_t count,
             std::vector<std::uint16_t> dropped = {});
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Whether every public port could be bound.
    bool bound() const { return bound_; }
    // Datagrams passed on to the inner side, and dropped, so far.
    std::uint64_t forwarded() const { return forwarded_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }
    // Replies passed back to their senders so far.
    std::uint64_t returned() const { return returned_.load(); }

private:
    struct Flow {
        int fd;
        std::size_t index;  // which public port
        std::vector<std::byte> sender;  // its sockaddr_in
    };
    void relay();
    void from_sender(std::size_t index);
    void from_inner(const Flow& flow);

    std::uint16_t inner_low_;
    std::vector<int> public_fds_;
    std::vector<bool> drops_;
    // Flows by public port index and the sender's address and port.
    std::map<std::pair<std::size_t, std::uint64_t>, Flow> flows_;
    int wake_[2] = {-1, -1};
    bool bound_ = true;
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> returned_{0};
    std::thread thread_;
};

}  // namespace brindel::test
