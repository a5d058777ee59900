// The syscall floor of the walker/bouncer workload: the same traffic as a
// loopback run (N flows, each with one 32-byte request outstanding, walking P
// server ports in turn; each request answered with a 32-byte reply), served by
// one thread with one epoll loop and one recvfrom and one sendto per datagram,
// with no task runtime, no timers per flow and no counters shared with anyone.
// What it costs in CPU per round trip is the least that any implementation
// built on these system calls can cost; bench/loopback compares brindel to it.
//
// Usage: floor [--flows N] [--ports P] [--seconds S]
// The last line is machine-readable: floor_us_per_rt=... rts=... rt_per_s=... lost=...

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t datagram_size = 32;
constexpr std::uint64_t key = 0x5eed'f100'0c0f'fee5;
// A flow whose reply has not come within this time counts one loss and moves on.
constexpr auto response_timeout = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

struct Options {
    unsigned flows = 1000;
    unsigned ports = 100;
    double seconds = 5.0;
};

struct Flow {
    int fd = -1;
    std::uint64_t seq = 0;
    std::uint64_t payload = 0;
    unsigned port_index = 0;
    Clock::time_point sent_at;
};

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr, "floor: %s\nusage: floor [--flows N] [--ports P] [--seconds S]\n", message);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            usage("missing value or unknown option");
        }
        const char* value = argv[++i];
        char* end = nullptr;
        if (arg == "--flows") {
            o.flows = static_cast<unsigned>(std::strtoul(value, &end, 10));
        } else if (arg == "--ports") {
            o.ports = static_cast<unsigned>(std::strtoul(value, &end, 10));
        } else if (arg == "--seconds") {
            o.seconds = std::strtod(value, &end);
        } else {
            usage("unknown option");
        }
        if (end == value || *end != '\0') {
            usage("bad number");
        }
    }
    if (o.flows == 0 || o.ports == 0 || o.seconds <= 0) {
        usage("flows, ports and seconds must be positive");
    }
    return o;
}

// Raises the soft open-files limit to the hard one: a run needs flows + ports descriptors.
void raise_fd_limit(unsigned needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        std::fprintf(stderr, "floor: needs %u open files, the limit is %llu\n", needed,
                     static_cast<unsigned long long>(limit.rlim_cur));
        std::exit(1);
    }
}

int bound_socket(sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        die("socket");
    }
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        die("bind");
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("getsockname");
    }
    return fd;
}

void put_u64(unsigned char* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

class Floor {
public:
    explicit Floor(const Options& o) : flows_(o.flows), server_fds_(o.ports), server_addrs_(o.ports) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            die("epoll_create1");
        }
        // The server side: slot i in the epoll data is server port i.
        std::uint16_t low = 0xffff;
        std::uint16_t high = 0;
        for (unsigned i = 0; i < o.ports; ++i) {
            server_fds_[i] = bound_socket(server_addrs_[i]);
            watch(server_fds_[i], i);
            const std::uint16_t port = ntohs(server_addrs_[i].sin_port);
            low = port < low ? port : low;
            high = port > high ? port : high;
        }
        // What the bouncer writes into bytes 24..31 of each reply: its range, then four zeros.
        std::uint64_t range = (std::uint64_t{low} << 48) | (std::uint64_t{high} << 32);
        put_u64(reply_tail_.data(), range);

        // The client side: slot ports + j is flow j.
        std::mt19937_64 random(std::random_device{}());
        for (unsigned j = 0; j < o.flows; ++j) {
            sockaddr_in local{};
            flows_[j].fd = bound_socket(local);
            flows_[j].payload = random();
            // Flows start spread over the ports, as walker sessions are once they run.
            flows_[j].port_index = j % o.ports;
            watch(flows_[j].fd, o.ports + j);
        }
    }

    // Sends every flow's first request, then serves both sides until `seconds` have passed.
    void run(double seconds) {
        for (Flow& f : flows_) {
            send_request(f, Clock::now());
        }
        rusage start{};
        ::getrusage(RUSAGE_SELF, &start);
        const Clock::time_point begin = Clock::now();
        const Clock::time_point end =
            begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        Clock::time_point next_sweep = begin + std::chrono::milliseconds(100);

        std::array<epoll_event, 1024> events{};
        for (;;) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            if (n < 0 && errno != EINTR) {
                die("epoll_wait");
            }
            ++waits_;
            const Clock::time_point now = Clock::now();
            for (int e = 0; e < n; ++e) {
                const std::uint32_t slot = events[static_cast<std::size_t>(e)].data.u32;
                if (slot < server_fds_.size()) {
                    serve(server_fds_[slot]);
                } else {
                    receive_reply(flows_[slot - server_fds_.size()], now);
                }
            }
            if (now >= end) {
                break;
            }
            if (now >= next_sweep) {
                sweep_timeouts(now);
                next_sweep = now + std::chrono::milliseconds(100);
            }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
        rusage stop{};
        ::getrusage(RUSAGE_SELF, &stop);
        report(wall, cpu_seconds(stop) - cpu_seconds(start),
               static_cast<double>(stop.ru_utime.tv_sec - start.ru_utime.tv_sec) +
                   static_cast<double>(stop.ru_utime.tv_usec - start.ru_utime.tv_usec) / 1e6);
    }

private:
    void watch(int fd, std::uint32_t slot) {
        epoll_event ev{};
        ev.events = EPOLLIN;  // level-triggered: one recvfrom per readiness, no EAGAIN round
        ev.data.u32 = slot;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            die("epoll_ctl");
        }
    }

    void send_request(Flow& f, Clock::time_point now) {
        std::array<unsigned char, datagram_size> buf{};
        put_u64(buf.data(), ++f.seq);
        put_u64(buf.data() + 8, key);
        put_u64(buf.data() + 16, f.payload);
        std::memcpy(buf.data() + 24, reply_tail_.data(), 8);
        const sockaddr_in& to = server_addrs_[f.port_index];
        f.sent_at = now;
        if (::sendto(f.fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            ++send_errors_;
        }
    }

    void next_port(Flow& f, Clock::time_point now) {
        if (++f.port_index == server_fds_.size()) {
            f.port_index = 0;
        }
        send_request(f, now);
    }

    // One request in, one reply out: the bouncer's work, with bytes 24..31 rewritten.
    void serve(int fd) {
        std::array<unsigned char, datagram_size> buf{};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n != static_cast<ssize_t>(datagram_size) || get_u64(buf.data() + 8) != key) {
            return;
        }
        std::memcpy(buf.data() + 24, reply_tail_.data(), 8);
        if (::sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&from), len) < 0) {
            ++send_errors_;
        }
    }

    // A reply counts when it comes from the port asked and carries the flow's seq, key and payload.
    void receive_reply(Flow& f, Clock::time_point now) {
        std::array<unsigned char, datagram_size> buf{};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(f.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        const sockaddr_in& to = server_addrs_[f.port_index];
        if (n != static_cast<ssize_t>(datagram_size) || from.sin_port != to.sin_port ||
            from.sin_addr.s_addr != to.sin_addr.s_addr || get_u64(buf.data()) != f.seq ||
            get_u64(buf.data() + 8) != key || get_u64(buf.data() + 16) != f.payload) {
            return;
        }
        ++round_trips_;
        next_port(f, now);
    }

    void sweep_timeouts(Clock::time_point now) {
        for (Flow& f : flows_) {
            if (now - f.sent_at >= response_timeout) {
                ++lost_;
                next_port(f, now);
            }
        }
    }

    void report(double wall, double cpu, double user) const {
        const double rts = static_cast<double>(round_trips_);
        const double us_per_rt = round_trips_ == 0 ? 0.0 : cpu * 1e6 / rts;
        std::printf("flows %zu, ports %zu, %.2f s wall\n", flows_.size(), server_fds_.size(), wall);
        std::printf("round trips        %llu\n", static_cast<unsigned long long>(round_trips_));
        std::printf("round trips/s      %.0f\n", rts / wall);
        std::printf("cpu                %.3f s (user %.3f s, system %.3f s)\n", cpu, user, cpu - user);
        std::printf("cpu per round trip %.3f us\n", us_per_rt);
        std::printf("epoll_wait calls   %llu (%.1f round trips each)\n", static_cast<unsigned long long>(waits_),
                    waits_ == 0 ? 0.0 : rts / static_cast<double>(waits_));
        std::printf("lost %llu, send errors %llu\n", static_cast<unsigned long long>(lost_),
                    static_cast<unsigned long long>(send_errors_));
        std::printf("floor_us_per_rt=%.3f rts=%llu rt_per_s=%.0f lost=%llu\n", us_per_rt,
                    static_cast<unsigned long long>(round_trips_), rts / wall,
                    static_cast<unsigned long long>(lost_));
    }

    std::vector<Flow> flows_;
    std::vector<int> server_fds_;
    std::vector<sockaddr_in> server_addrs_;
    std::array<unsigned char, 8> reply_tail_{};
    int epoll_ = -1;
    std::uint64_t round_trips_ = 0;
    std::uint64_t lost_ = 0;
    std::uint64_t send_errors_ = 0;
    std::uint64_t waits_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    raise_fd_limit(options.flows + options.ports + 16);
    Floor bench(options);
    bench.run(options.seconds);
    return 0;
}
