#pragma once
// A stand-in for the bouncer in walker tests: plain sockets on 127.0.0.1 that
// record every request with their key and answer it as the test's script
// says (right, wrong, late, from another port, or not at all). The real
// bouncer's own behaviour is tested in bouncer_test.cpp.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "log_capture.hpp"
#include "wire/protocol.hpp"

namespace brindel::test {

// One request that a fake bouncer received.
struct Seen {
    std::size_t socket = 0;  // which of the bouncer's ports received it
    std::uint16_t port = 0;  // and its number
    std::uint16_t from_port = 0;
    ProbeDatagram datagram;
    std::chrono::steady_clock::time_point at;  // when it was taken from the socket
    std::vector<std::byte> bytes;              // the request as it came, up to 64 bytes
};

// One datagram a fake bouncer sends back to the request's source: from the
// port that received the request or from its spare port, at once or later.
struct Answer {
    std::vector<std::byte> bytes;
    bool from_spare = false;
    std::chrono::milliseconds after{0};
};

// What the fake bouncer answers to a request; runs on the bouncer's own thread.
using Script = std::function<std::vector<Answer>(const Seen&)>;

class FakeBouncer {
public:
    // Binds `ports` sockets and one spare on 127.0.0.1 and starts serving.
    // Only requests with `key` count, so stray traffic of other tests is
    // ignored. With a `timeline`, each request goes into it as the entry
    // "bouncer got seq S from P", in order with the log lines.
    FakeBouncer(std::uint64_t key, Script script, std::size_t ports = 1, LogCapture* timeline = nullptr);
    ~FakeBouncer();
    FakeBouncer(const FakeBouncer&) = delete;
    FakeBouncer& operator=(const FakeBouncer&) = delete;

    // The number of the i-th port, and its address.
    std::uint16_t port(std::size_t i = 0) const { return ports_[i]; }
    boost::asio::ip::udp::endpoint endpoint(std::size_t i = 0) const;
    // The port that answers with from_spare.
    std::uint16_t spare_port() const { return ports_.back(); }

    // The requests so far, in the order they came in.
    std::vector<Seen> seen() const;
    // Waits at most `timeout` until a request with a seq of at least `seq` has come in.
    bool wait_for_seq(std::uint64_t seq, std::chrono::milliseconds timeout) const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int fd;
        std::vector<std::byte> to;  // the sender's sockaddr_in
        std::vector<std::byte> bytes;
    };
    void serve();

    std::uint64_t key_;
    Script script_;
    LogCapture* timeline_;
    std::vector<int> fds_;
    std::vector<std::uint16_t> ports_;
    int wake_[2] = {-1, -1};  // a pipe that ends the serving thread's wait
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// `d` encoded, cut to `size` bytes or padded to it with 0x5a.
std::vector<std::byte> bytes_of(const ProbeDatagram& d, std::size_t size = datagram_size);

// The reply a real bouncer gives: the request with the bouncer's range in bytes 24 to 31.
Answer reply_to(const ProbeDatagram& request, std::uint16_t low = 7000, std::uint16_t high = 7002);

// 127.0.0.1 with `port`.
boost::asio::ip::udp::endpoint loopback(std::uint16_t port);

// A key that no other test, in this program or another, uses for its bouncer.
std::uint64_t fresh_key();

}  // namespace brindel::test
