// The metrics endpoint of the built program in both roles: the warning when
// it is served beyond loopback, and the page's account of where it runs.

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

// Shared by the walker and the bouncer of a test, as text for the -k option.
const std::string key = "5151";

// The port of the "Serving metrics on http://ADDRESS:PORT/metrics" line, once it is on standard error.
unsigned short metrics_port(Child& child) {
    // The part before the port may itself contain colons, as an IPv6 address does; the group takes
    // the digits right before "/metrics".
    const std::regex serving("Serving metrics on http://[^ ]*:([0-9]+)/metrics");
    std::smatch found;
    // `found` points into the string it searched and copies nothing, so the port is taken out
    // before the child is read again.
    const bool seen = child.wait_until([&] { return std::regex_search(child.err(), found, serving); }, 20s);
    EXPECT_TRUE(seen) << child.err();
    // Zero stands for "not seen in time"; callers assert against it before they use the port.
    return seen ? static_cast<unsigned short>(std::stoi(found[1])) : 0;
}

// The log lines of standard error that hold `needle`, without their timestamps.
std::vector<std::string> lines_with(const std::string& err, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        // Cuts through the first space. A level padded to five characters keeps its own leading
        // space: "TIME  WARN brindel: x" becomes " WARN brindel: x". In a line without a space,
        // npos + 1 wraps to 0 and the line stays whole.
        if (line.find(needle) != std::string::npos) lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
}

// Starts with a space because lines_with removes just the first of the two before WARN.
std::string exposed_warning(unsigned short port) {
    return " WARN brindel: Metrics on 0.0.0.0:" + std::to_string(port) +
           " are open to every host that can reach this address, and with --metrics-per-port they map the "
           "firewall's policy port by port; serve them on 127.0.0.1 or ::1, or let only the scraper reach this port";
}

// GET /metrics from 127.0.0.1:port on a connection of its own: the whole response, or what came within 20 s.
std::string scrape(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Stays empty when the connection or the request fails, which the caller sees as a page
    // without a status line.
    std::string response;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        // With "Connection: close" the server closes after its response, and that end of stream
        // finishes the loop below; on a connection kept open it would run to the deadline.
        const std::string request = "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would otherwise
        // kill the test process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            for (;;) {
                // Worked out anew on each turn, so the 20 s cover the whole response and not each
                // chunk.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                // The time left is tested before the poll, since a negative timeout would make
                // poll wait without limit.
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
                char chunk[16384];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                response.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return response;
}

// The engine the run was asked to use, as the page names it.
std::string engine_name() {
    // An unset variable also gives "io_uring" here, which need not be what ran; the test that uses
    // this skips itself in that case.
    const char* asked = std::getenv("BRINDEL_IO_ENGINE");
    return asked != nullptr && std::string(asked) == "epoll" ? "epoll" : "io_uring";
}

// The kernel and host names come from uname in the test process, which match the page because the
// children run on the same machine.
std::string run_info_line(const std::string& role, const std::string& threads) {
    utsname names{};
    ::uname(&names);
    return "brindel_run_info{role=\"" + role + "\",tag=\"\",engine=\"" + engine_name() + "\",worker_threads=\"" +
           threads + "\",kernel=\"" + names.release + "\",host=\"" + names.nodename + "\"} 1\n";
}

TEST(metrics_e2e, both_roles_warn_once_of_a_wildcard_address_and_name_where_they_run) {
    if (std::getenv("BRINDEL_IO_ENGINE") == nullptr) GTEST_SKIP() << "the engine is chosen by BRINDEL_IO_ENGINE";
    const unsigned short base = free_udp_port(3);
    // NO_COLOR keeps escape sequences out of the log lines compared below, and the 2 worker
    // threads are the "2" expected in the run_info line.
    const std::vector<std::string> env = {"NO_COLOR=1", "BRINDEL_WORKER_THREADS=2"};
    Child bouncer(brindel_exe(),
                  {"-s", "-k", key, "-p", std::to_string(base), "-n", "3", "--metrics", "0.0.0.0:0", "127.0.0.1"},
                  env);
    // Port 0 in --metrics lets the kernel choose, so the real port has to be read from the log.
    const unsigned short bouncer_port = metrics_port(bouncer);
    ASSERT_NE(bouncer_port, 0);
    Child walker(brindel_exe(),
                 {"-k", key, "-p", std::to_string(base), "-n", "2", "-c", "parallel", "--metrics", "0.0.0.0:0",
                  "127.0.0.1"},
                 env);
    const unsigned short walker_port = metrics_port(walker);
    ASSERT_NE(walker_port, 0);

    struct Case {
        const char* role;
        // A reference, so that `&c.child == &walker` below can tell the walker by its address.
        Child& child;
        unsigned short port;
    };
    // The walker ends first, once its tracers have been answered: a walker
    // that got nothing through ends with status 3.
    for (const Case& c : {Case{"walker", walker, walker_port}, Case{"bouncer", bouncer, bouncer_port}}) {
        SCOPED_TRACE(c.role);
        // Scraped before the SIGINT, while the endpoint is still served.
        const std::string page = scrape(c.port);
        EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
        EXPECT_NE(page.find(run_info_line(c.role, "2")), std::string::npos) << page;
        if (&c.child == &walker) {
            EXPECT_TRUE(walker.wait_for_err("have completed first walk", 20s)) << walker.err();
        }
        c.child.send_signal(SIGINT);
        const Exit e = c.child.wait(20s);
        EXPECT_EQ(e.status, 0) << e.err;
        // Comparing whole lists makes a repeated warning, or a different one, fail as surely as a
        // missing one.
        EXPECT_EQ(lines_with(e.err, " WARN "), std::vector<std::string>{exposed_warning(c.port)}) << e.err;
    }
}

TEST(metrics_e2e, a_loopback_address_starts_without_a_warning) {
    const unsigned short base = free_udp_port(1);
    Child bouncer(brindel_exe(),
                  {"-s", "-k", key, "-p", std::to_string(base), "-n", "1", "--metrics", "127.0.0.1:0", "127.0.0.1"},
                  {"NO_COLOR=1"});
    // Waiting for the port also makes sure that the endpoint was up before the signal; a bouncer
    // stopped earlier might have had no chance to warn.
    ASSERT_NE(metrics_port(bouncer), 0);
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(lines_with(e.err, " WARN "), std::vector<std::string>{}) << e.err;
}

}  // namespace
}  // namespace brindel::test
