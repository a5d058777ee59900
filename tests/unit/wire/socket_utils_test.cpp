/*
 * Tests how UDP sockets are created and bound, how failures are worded, and how the open-files
 * limit is raised, using real sockets and the running kernel. Most tests go through the fixture's
 * create(), which calls create_udp_socket on the fixture's io_context, and then query the native
 * descriptor to see what the kernel recorded. Expected buffer sizes are read from a plain
 * reference socket, and descriptor leaks are found by counting /proc/self/fd before and after a
 * failed call. The tests that change RLIMIT_NOFILE affect the whole process, so they hold a guard
 * that restores it.
 */
#include "wire/socket_utils.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// The directory iterator itself holds a descriptor open while it counts, so the result is one too
// high. That cancels out, because callers only compare two counts taken the same way.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

int socket_option(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &length), 0);
    return value;
}

// What the kernel reports for `option` on a fresh socket of `family` after
// setting it to `size` by hand, or its default when no size is given.
int reference_option(int family, int option, std::optional<int> size) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(fd, -1);
    if (size) {
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, option, &*size, sizeof *size), 0);
    }
    // Linux doubles the buffer size it is given and caps it at a system-wide maximum, so 65536 may
    // read back as 131072. Reading the value back gives an expectation that fits the machine,
    // where a fixed number would not.
    const int value = socket_option(fd, option);
    ::close(fd);
    return value;
}

// Puts RLIMIT_NOFILE back as it was when the test ends.
class OpenFilesLimitGuard {
public:
    OpenFilesLimitGuard() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    // Runs when the enclosing scope ends, also when a failed ASSERT returns early, so a lowered
    // limit cannot spill over into later tests.
    ~OpenFilesLimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& saved() const { return saved_; }

private:
    rlimit saved_{};
};

// GoogleTest builds a new fixture for each test, so no two tests share an io_context. Sockets are
// locals of the test body and are therefore destroyed before io_, whose services they use.
class socket_utils : public ::testing::Test {
protected:
    Result<udp::socket> create(const char* ip, unsigned short port, std::optional<std::uint64_t> recv = std::nullopt,
                               std::optional<std::uint64_t> send = std::nullopt) {
        return create_udp_socket(io_.get_executor(), udp::endpoint(make_address(ip), port), recv, send);
    }

    boost::asio::io_context io_;
};

TEST_F(socket_utils, wildcard_address_gets_a_system_chosen_port) {
    Result<udp::socket> r = create("0.0.0.0", 0);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r.ok()) << r.error();
    udp::socket& socket = r.value();
    ASSERT_TRUE(socket.is_open());
    EXPECT_EQ(socket.local_endpoint().address(), make_address("0.0.0.0"));
    // Port 0 asks the kernel to choose; local_endpoint() then reports the port actually assigned.
    EXPECT_NE(socket.local_endpoint().port(), 0);

    const int fd = socket.native_handle();
    EXPECT_EQ(socket_option(fd, SO_DOMAIN), AF_INET);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec is a descriptor flag and non-blocking a file status flag, hence the two
    // different fcntl queries.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// The socket is registered with the executor: an asynchronous receive
// completes when a datagram arrives over loopback.
TEST_F(socket_utils, socket_receives_asynchronously) {
    Result<udp::socket> receiver = create("127.0.0.1", 0);
    Result<udp::socket> sender = create("127.0.0.1", 0);
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    ASSERT_TRUE(sender.ok()) << sender.error();

    std::array<char, 32> buffer{};
    udp::endpoint from;
    // Stays empty if the receive fails or never completes, so one check after the run covers both.
    std::optional<std::size_t> received;
    receiver.value().async_receive_from(boost::asio::buffer(buffer), from,
                                        [&](boost::system::error_code ec, std::size_t n) {
                                            if (!ec) {
                                                received = n;
                                            }
                                        });
    const std::array<char, 5> hello{'h', 'e', 'l', 'l', 'o'};
    sender.value().send_to(boost::asio::buffer(hello), receiver.value().local_endpoint());
    // Returns as soon as the handler has run and no work is left; five seconds is only the upper
    // bound for a datagram that never arrives.
    io_.run_for(std::chrono::seconds(5));

    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, hello.size());
    EXPECT_EQ(from, sender.value().local_endpoint());
}

TEST_F(socket_utils, port_already_held_is_a_bind_failure_and_leaks_no_descriptor) {
    struct Case {
        const char* ip;
        const char* display;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        Result<udp::socket> holder = create(c.ip, 0);
        ASSERT_TRUE(holder.ok()) << holder.error();
        // Taking a port the system has just handed out makes the conflict certain without relying
        // on a fixed number being free.
        const unsigned short port = holder.value().local_endpoint().port();

        const int before = open_descriptors();
        Result<udp::socket> second = create(c.ip, port, 65536, 65536);
        // Counted while the failed result is still in scope, so the descriptor must have been
        // closed by the failing call itself and not by a later destructor.
        const int after = open_descriptors();

        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error(),
                  "Failed to bind " + std::string(c.display) + ":" + std::to_string(port) + ": Address already in use");
        EXPECT_EQ(after, before);
    }
}

// A link-local address needs its scope id at bind; had it been dropped, the
// kernel would answer "Invalid argument" instead.
TEST_F(socket_utils, ipv6_bind_passes_the_scope_id) {
    udp::endpoint endpoint(make_address("fe80::1"), 5000);
    auto v6 = endpoint.address().to_v6();
    // Scope ids are interface indexes on Linux, and 999999 is meant to match none, so the bind
    // fails with "No such device". to_v6() returns a copy, which is why the changed address is
    // stored back into the endpoint.
    v6.scope_id(999999);
    endpoint.address(v6);

    const int before = open_descriptors();
    Result<udp::socket> r = create_udp_socket(io_.get_executor(), endpoint, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to bind [fe80::1%999999]:5000: No such device");
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(socket_utils, ipv6_address_makes_an_ipv6_socket) {
    Result<udp::socket> r = create("::1", 0);
    ASSERT_TRUE(r.ok()) << r.error();
    const udp::endpoint local = r.value().local_endpoint();
    EXPECT_EQ(socket_option(r.value().native_handle(), SO_DOMAIN), AF_INET6);
    EXPECT_EQ(endpoint_text(local), "[::1]:" + std::to_string(local.port()));
}

// With the descriptor limit at the lowest free descriptor, socket() itself fails.
TEST_F(socket_utils, socket_creation_failure_names_the_address) {
    struct Case {
        const char* ip;
        unsigned short port;
        const char* message;
    };
    const Case cases[] = {
        {"::", 5000, "Failed to create socket for [::]:5000: Too many open files"},
        {"0.0.0.0", 0, "Failed to create socket for 0.0.0.0:0: Too many open files"},
        // The message names the limit that stopped it.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        OpenFilesLimitGuard guard;
        // open() returns the lowest unused descriptor number, and closing it makes that number the
        // next to be handed out.
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_NE(lowest_free, -1);
        ::close(lowest_free);
        rlimit tight = guard.saved();
        // The limit is one more than the highest number allowed. If the lowest free descriptor is
        // 7, a limit of 7 permits 0 to 6, which are all taken, so the next socket() fails.
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

        // The only call made under the tight limit, which is lifted again before the checks. The
        // message must still quote the tight value, so it has to be composed during the call.
        Result<udp::socket> r = create(c.ip, c.port);
        ::setrlimit(RLIMIT_NOFILE, &guard.saved());

        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message + std::string(" (the open-files limit RLIMIT_NOFILE is ") +
                                 std::to_string(lowest_free) +
                                 "; raise the hard limit, e.g. ulimit -Hn, or use fewer sessions or ports)");
    }
}

TEST_F(socket_utils, only_system_limits_get_a_hint) {
    struct Case {
        int error;
        unsigned short port;
        const char* hint;
    };
    // The same error can have two causes: EADDRINUSE with port 0 means that the kernel found no
    // port to give, while with port 6000 that one port is taken. The hints start with a space
    // because they are appended directly to a message.
    const Case cases[] = {
        {EADDRINUSE, 0, " (no free port left in the local port range, net.ipv4.ip_local_port_range)"},
        {EADDRINUSE, 6000, ""},  // a port someone holds, not the range
        {ENFILE, 6000, " (the system-wide limit on open files, fs.file-max, is reached)"},
        {EACCES, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(detail::limit_hint(udp::endpoint(make_address("0.0.0.0"), c.port), c.error), c.hint);
    }
}

TEST_F(socket_utils, endpoint_text_uses_the_display_form) {
    struct Case {
        const char* ip;
        unsigned short port;
        const char* text;
    };
    // IPv6 addresses are bracketed so that their own colons cannot be confused with the one before
    // the port. 65535 is the largest port there is.
    const Case cases[] = {
        {"127.0.0.1", 6001, "127.0.0.1:6001"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"::1", 6001, "[::1]:6001"},
        {"::", 5000, "[::]:5000"},
        {"2001:db8::17", 65535, "[2001:db8::17]:65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(endpoint_text(udp::endpoint(make_address(c.ip), c.port)), c.text);
    }
}

// Each size that is given is set, and only those: an absent one leaves the
// kernel's default, read back from the kernel itself.
TEST_F(socket_utils, buffer_sizes_are_set_only_when_given) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> recv;
        std::optional<std::uint64_t> send;
    };
    // The two sizes differ, so passing the receive size to the send buffer or the reverse would
    // show in the comparison.
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt},
        {"recv only", 65536, std::nullopt},
        {"send only", std::nullopt, 98304},
        {"both", 65536, 98304},
    };
    // The cast is fine for the small sizes in this table, which fit an int. Naming
    // std::optional<int> in one arm gives the conditional a type that nullopt can convert to.
    const auto as_int = [](std::optional<std::uint64_t> size) -> std::optional<int> {
        return size ? std::optional<int>(static_cast<int>(*size)) : std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<udp::socket> r = create("127.0.0.1", 0, c.recv, c.send);
        ASSERT_TRUE(r.ok()) << r.error();

        const int fd = r.value().native_handle();
        EXPECT_EQ(socket_option(fd, SO_RCVBUF), reference_option(AF_INET, SO_RCVBUF, as_int(c.recv)));
        EXPECT_EQ(socket_option(fd, SO_SNDBUF), reference_option(AF_INET, SO_SNDBUF, as_int(c.send)));
    }
}

// A size beyond what an int holds acts as the largest int (the kernel's
// maximum), never as its low 32 bits (4 GiB would become 0).
TEST_F(socket_utils, oversized_buffer_is_clamped_to_the_largest_int) {
    const int recv_max = reference_option(AF_INET, SO_RCVBUF, INT_MAX);
    const int send_max = reference_option(AF_INET, SO_SNDBUF, INT_MAX);
    // Cut to 32 bits, these would become 0, 4096, 0 and, read as a signed int, -1, so plain
    // truncation would give different wrong sizes.
    const std::uint64_t sizes[] = {1ULL << 32, (1ULL << 32) + 4096, 1ULL << 40, ~0ULL};
    for (std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        Result<udp::socket> r = create("127.0.0.1", 0, size, size);
        ASSERT_TRUE(r.ok()) << r.error();
        const int fd = r.value().native_handle();
        EXPECT_EQ(socket_option(fd, SO_RCVBUF), recv_max);
        EXPECT_EQ(socket_option(fd, SO_SNDBUF), send_max);
    }
}

TEST_F(socket_utils, raise_open_files_limit_lifts_the_soft_limit_to_the_hard_limit) {
    OpenFilesLimitGuard guard;
    if (guard.saved().rlim_max == RLIM_INFINITY) {
        GTEST_SKIP() << "the hard limit is unlimited, which the soft limit for descriptors cannot reach";
    }
    rlimit lowered = guard.saved();
    // One below the hard limit, so there is something to raise even where the soft limit already
    // equalled it: with a hard limit of 4096, the soft limit goes to 4095 and must return to 4096.
    // The hard limit stays as it is, because an unprivileged process could not raise it again.
    lowered.rlim_cur = lowered.rlim_max - 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    raise_open_files_limit();

    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, guard.saved().rlim_max);
    EXPECT_EQ(now.rlim_max, guard.saved().rlim_max);
}

}  // namespace
}  // namespace brindel
