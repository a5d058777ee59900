/*
 * Checks the text of the metrics pages and the endpoint that serves them. The first tests build a
 * RolePage over a string and compare the whole text, and the next two hold run_place against uname
 * and reachable_from_other_hosts against a table of addresses. The last two start real endpoints
 * on port 0, which lets the system pick a free port, and ask the server which one it got. One of
 * them reads the log capture shared by the whole process, the other sends its scrapes over a raw
 * socket with pipelined_scrapes.
 */
#include "metrics/metrics_endpoint.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/utsname.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace brindel {
namespace {

using boost::asio::ip::make_address;

// The variable exists for its initializer, which runs before main and so before the tests start.
// GoogleTest owns the environment and deletes it.
[[maybe_unused]] const auto* const captured_log =
    ::testing::AddGlobalTestEnvironment(new test::CaptureLogs("info"));

TEST(metrics_endpoint, a_page_opens_with_the_build_and_where_the_run_runs) {
    // Declared outside the block so that it outlives the page: the comparison comes after the
    // page's destructor has run.
    std::string body;
    {
        // The values carry a quote, a backslash and a newline, the three characters that need
        // escaping in a label. The tag lab "b" must come out as lab \"b\", and the newline in the
        // host as a backslash and an n.
        const RolePage page(body, RoleLabels{"bouncer", "lab \"b\""},
                            RunPlace{"io_uring", 4, "6.1.0-13-amd64 \\x", "host\nname"});
    }
    EXPECT_EQ(body,
              "# HELP brindel_build_info The program's version; always 1.\n"
              "# TYPE brindel_build_info gauge\n"
              "brindel_build_info{role=\"bouncer\",tag=\"lab \\\"b\\\"\",version=\"" BRINDEL_VERSION "\"} 1\n"
              "# HELP brindel_run_info Where the run runs: its datagram engine, worker threads, kernel release and "
              "host; always 1.\n"
              "# TYPE brindel_run_info gauge\n"
              "brindel_run_info{role=\"bouncer\",tag=\"lab \\\"b\\\"\",engine=\"io_uring\",worker_threads=\"4\","
              "kernel=\"6.1.0-13-amd64 \\\\x\",host=\"host\\nname\"} 1\n");
}

// Behind a port translation a per-port sample names the port walked at the
// target and, beside it, the bouncer's port, which the bouncer's own page labels it with.
TEST(metrics_endpoint, a_per_port_sample_names_the_bouncers_port_when_it_has_one) {
    struct Item {
        std::uint16_t port;
        // Empty when there is no port to name; the sample then has no bouncer_port label at all,
        // not an empty one.
        std::optional<std::uint16_t> bouncer_port;
        std::uint64_t sent;
    };
    const std::vector<Item> items = {{8000, 7000, 5}, {8001, std::nullopt, 6}};
    std::string body;
    {
        RolePage page(body, RoleLabels{"walker", "t"}, RunPlace{"epoll", 1, "k", "h"});
        // The constructor has already written the build and run families into body. Clearing it
        // leaves the per-port families alone to compare.
        body.clear();
        page.per_port_counter(
            "brindel_walker_port_tracers_sent_total", "Tracers sent to the port.", items,
            [](const Item& i) { return i.port; }, [](const Item& i) { return i.bouncer_port; },
            [](const Item& i) { return i.sent; });
        // Without the accessor for the bouncer's port no sample gets that label, not even port
        // 8000, which has one. The values are 5 - 5 = 0 and 6 - 5 = 1, so a zero is written out
        // too.
        page.per_port_counter(
            "brindel_walker_port_tracers_lost_total", "Tracers to the port lost.", items,
            [](const Item& i) { return i.port; }, [](const Item& i) { return i.sent - 5; });
    }
    EXPECT_EQ(body,
              "# HELP brindel_walker_port_tracers_sent_total Tracers sent to the port.\n"
              "# TYPE brindel_walker_port_tracers_sent_total counter\n"
              "brindel_walker_port_tracers_sent_total{role=\"walker\",tag=\"t\",port=\"8000\",bouncer_port=\"7000\"} 5\n"
              "brindel_walker_port_tracers_sent_total{role=\"walker\",tag=\"t\",port=\"8001\"} 6\n"
              "# HELP brindel_walker_port_tracers_lost_total Tracers to the port lost.\n"
              "# TYPE brindel_walker_port_tracers_lost_total counter\n"
              "brindel_walker_port_tracers_lost_total{role=\"walker\",tag=\"t\",port=\"8000\"} 0\n"
              "brindel_walker_port_tracers_lost_total{role=\"walker\",tag=\"t\",port=\"8001\"} 1\n");
}

TEST(metrics_endpoint, run_place_takes_the_kernel_release_and_host_name_from_the_system) {
    // The test asks the system itself, so the expected names hold on whatever machine it runs.
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const RunPlace place = run_place("epoll", 3);
    EXPECT_EQ(place.engine, "epoll");
    EXPECT_EQ(place.worker_threads, 3u);
    EXPECT_EQ(place.kernel, names.release);
    EXPECT_EQ(place.host, names.nodename);
}

TEST(metrics_endpoint, every_address_but_a_loopback_one_is_reachable_from_other_hosts) {
    struct Case {
        const char* address;
        bool reachable;
    };
    const Case cases[] = {
        {"127.0.0.1", false}, {"127.8.9.10", false},    {"::1", false},     {"::ffff:127.0.0.1", false},
        {"0.0.0.0", true},    {"::", true},             {"10.1.2.3", true}, {"192.0.2.7", true},
        {"fe80::1", true},    {"::ffff:192.0.2.7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(reachable_from_other_hosts(make_address(c.address)), c.reachable);
    }
}

TEST(metrics_endpoint, a_wildcard_address_is_warned_of_once_and_a_loopback_one_not) {
    struct Case {
        const char* address;
        const char* shown;  // as the warning shows it, with the port left to fill in
        bool warned;
    };
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1", false},
        {"[::1]:0", "[::1]", false},
        {"0.0.0.0:0", "0.0.0.0", true},
        {"[::]:0", "[::]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The capture is shared by the process, so lines of earlier cases and tests must go before
        // this one is counted.
        test::LogCapture::get().clear();
        Result<MetricsServer> server = start_metrics_endpoint(c.address, [](std::string&) {});
        // A host without IPv6 may fail to bind the bracketed addresses, and those cases are passed
        // over. A failure on an IPv4 address still reaches the assertion below.
        if (!server && std::string(c.address).starts_with("[")) {
            GTEST_LOG_(INFO) << "no IPv6 here: " << server.error();
            continue;
        }
        ASSERT_TRUE(server.ok()) << server.error();
        // The warning names the port really bound, not the 0 asked for, so the expected text can
        // be built only after the start.
        const std::string port = std::to_string(server.value().port());
        const std::vector<std::string> expected =
            c.warned ? std::vector<std::string>{test::logged(
                           "WARN", "brindel",
                           std::string("Metrics on ") + c.shown + ":" + port +
                               " are open to every host that can reach this address, and with --metrics-per-port "
                               "they map the firewall's policy port by port; serve them on 127.0.0.1 or ::1, or let "
                               "only the scraper reach this port")}
                     : std::vector<std::string>{};
        // Comparing the whole list checks the text and the number of warnings together: one for a
        // wildcard, none for a loopback address.
        EXPECT_EQ(test::LogCapture::get().matching(" WARN "), expected);
    }
}

// Sends `count` scrapes at once on one connection to 127.0.0.1:port and
// returns the bodies of the answers that came within 20 s each.
std::vector<std::string> pipelined_scrapes(unsigned short port, std::size_t count) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    // A failed connect skips the write and the loop, so the caller gets an empty list.
    socket.connect({make_address("127.0.0.1"), port}, error);
    std::string requests;
    for (std::size_t i = 0; i < count; ++i) requests += "GET /metrics HTTP/1.1\r\n\r\n";
    if (!error) boost::asio::write(socket, boost::asio::buffer(requests), error);
    std::vector<std::string> bodies;
    std::string received;
    std::array<char, 65536> chunk;
    while (!error && bodies.size() < count) {
        const auto end = received.find("\r\n\r\n");
        const auto length_at = received.find("Content-Length: ");
        // The length counts only if it stands before the end of the first header; otherwise it
        // could belong to a later answer.
        if (end != std::string::npos && length_at < end) {
            const std::size_t length = std::stoul(received.substr(length_at + 16));
            // With the blank line at 100 and a length of 45, the answer is whole at 100 + 4 + 45 =
            // 149 bytes.
            if (received.size() >= end + 4 + length) {
                bodies.push_back(received.substr(end + 4, length));
                received.erase(0, end + 4 + length);
                // One read can bring several answers. They are all taken before the next poll,
                // which could otherwise wait for bytes that have already come.
                continue;
            }
        }
        // read_some blocks without a limit, so poll bounds each wait. When the peer closes,
        // read_some sets error and the loop ends.
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        const std::size_t n = socket.read_some(boost::asio::buffer(chunk), error);
        received.append(chunk.data(), n);
    }
    return bodies;
}

TEST(metrics_endpoint, a_stream_of_scrapes_is_answered_with_whole_pages_rendered_far_fewer_times) {
    constexpr std::size_t scrapes = 200;
    // Atomic because the test thread blocks in its own socket calls while the endpoint renders on
    // another thread.
    std::atomic<std::size_t> renders{0};
    Result<MetricsServer> server = start_metrics_endpoint("127.0.0.1:0", [&](std::string& body) {
        body += "# TYPE test_renders counter\ntest_renders " + std::to_string(++renders) + "\n";
    });
    ASSERT_TRUE(server.ok()) << server.error();
    const std::vector<std::string> bodies = pipelined_scrapes(server.value().port(), scrapes);
    // Must stop the test on failure, since front() below needs at least one body.
    ASSERT_EQ(bodies.size(), scrapes);
    for (const std::string& body : bodies) {
        // regex_match has to match the whole body, so a page cut short or two run together would
        // fail.
        EXPECT_TRUE(std::regex_match(body, std::regex("# TYPE test_renders counter\ntest_renders [0-9]+\n"))) << body;
    }
    EXPECT_EQ(bodies.front(), "# TYPE test_renders counter\ntest_renders 1\n");
    // Each page serves the scrapes of the next 100 ms: only a machine that
    // took that long for every second scrape could render half as often.
    EXPECT_LT(renders.load(), scrapes / 2);
}

}  // namespace
}  // namespace brindel
