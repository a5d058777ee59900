/*
 * Checks how a run's last metrics page is written to a file and how the endpoint goes on serving
 * it for a while after the run. The file tests each work in a TempDir and compare both the file's
 * content and the directory's listing, so a stray file shows up as well as a wrong page. The
 * linger tests start an endpoint, run linger_metrics in a spawned task and judge it by its outcome
 * and by the log. That log capture is shared by the whole process, so each of them clears it
 * before spawning.
 */
#include "metrics/final_metrics.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "waiting.hpp"

namespace brindel {
namespace {

namespace fs = std::filesystem;

// Registered during static initialization, since googletest wants its environments before the
// tests run; it takes ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] const auto* const captured_log =
    ::testing::AddGlobalTestEnvironment(new test::CaptureLogs("info"));

// A directory of the test's own, removed at its end.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the name has to be a writable string rather
        // than a literal.
        std::string name = (fs::temp_directory_path() / "brindel-final-metrics.XXXXXX").string();
        path = ::mkdtemp(name.data());
    }
    ~TempDir() { fs::remove_all(path); }
    // Bare names of the direct entries, in no guaranteed order; the tests expect one name at most,
    // so they need no sorting.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        return out;
    }
};

// Gives an empty string for a file that cannot be opened.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One scrape of 127.0.0.1:port, the whole answer (the server closes on "Connection: close").
std::string scrape(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    // The reason comes back in place of an answer, so the caller's failed check prints it.
    if (error) return "connect: " + error.message();
    const std::string request = "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request), error);
    std::string answer;
    // Reads until the server closes; the end of file this reports in `error` is the expected
    // finish.
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), error);
    return answer;
}

TEST(final_metrics, the_file_is_the_whole_page_with_no_temporary_file_left) {
    const TempDir dir;
    const fs::path file = dir.path / "walker.prom";
    const std::string page = "# TYPE brindel_walker_tracers_sent_total counter\nbrindel_walker_tracers_sent_total 5\n";
    ASSERT_EQ(write_metrics_file(file.string(), page), std::nullopt);
    EXPECT_EQ(read_all(file), page);
    // A second run replaces it; a page without its last newline gets one.
    ASSERT_EQ(write_metrics_file(file.string(), "x 1"), std::nullopt);
    EXPECT_EQ(read_all(file), "x 1\n");
    // An exact list, so a temporary file left beside the target by either write would fail here.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"walker.prom"});
}

TEST(final_metrics, a_path_that_cannot_be_written_is_refused_before_and_after_the_run) {
    const TempDir dir;
    struct Case {
        std::string path;
        std::string message;
    };
    // A parent directory that does not exist, then a target that is itself a directory.
    const Case cases[] = {
        {(dir.path / "none" / "walker.prom").string(),
         "Failed to write metrics file " + (dir.path / "none" / "walker.prom").string() +
             ": No such file or directory"},
        {dir.path.string(), "Failed to write metrics file " + dir.path.string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check_metrics_file_path(c.path), c.message);
        EXPECT_EQ(write_metrics_file(c.path, "x 1\n"), c.message);
    }
    // Neither the check nor the failed write may leave anything behind, not even the missing
    // "none" directory.
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(final_metrics, the_endpoint_lingers_with_its_final_page_and_one_line_then_lets_go) {
    Result<MetricsServer> server =
        start_metrics_endpoint("127.0.0.1:0", [](std::string& body) { body += "final_value 42\n"; });
    ASSERT_TRUE(server.ok()) << server.error();
    // Port 0 lets the system pick a free port, so the real one is read back for the log line and
    // the scrape.
    const unsigned short port = server.value().port();
    test::LogCapture::get().clear();
    const MetricsServer& s = server.value();
    const JoinHandle lingering = spawn([&s](TaskId) -> Task {
        InterruptListener stop(co_await boost::asio::this_coro::executor);
        co_await linger_metrics(s, std::chrono::milliseconds(1500), stop);
    });
    const std::string line = test::logged("INFO", "brindel",
                                          "The run has ended; http://127.0.0.1:" + std::to_string(port) +
                                              "/metrics serves its final values for 1.5 s more (--metrics-linger)");
    // Waiting for the line first ensures that the scrape falls after the linger has begun; 1500 ms
    // appears in it as "1.5 s".
    ASSERT_TRUE(test::LogCapture::get().wait_for(line, std::chrono::seconds(10)));
    const std::string answer = scrape(port);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The blank line ends the headers, so this match proves that the body is the rendered text and
    // nothing more.
    EXPECT_TRUE(answer.ends_with("\r\n\r\nfinal_value 42\n")) << answer;
    EXPECT_EQ(test::wait_task(lingering).kind, TaskOutcome::Kind::Finished);
}

TEST(final_metrics, no_linger_ends_at_once_without_a_line) {
    Result<MetricsServer> server = start_metrics_endpoint("127.0.0.1:0", [](std::string&) {});
    ASSERT_TRUE(server.ok()) << server.error();
    test::LogCapture::get().clear();
    const MetricsServer& s = server.value();
    const JoinHandle lingering = spawn([&s](TaskId) -> Task {
        InterruptListener stop(co_await boost::asio::this_coro::executor);
        co_await linger_metrics(s, Clock::duration::zero(), stop);
    });
    EXPECT_EQ(test::wait_task(lingering).kind, TaskOutcome::Kind::Finished);
    // Looked up only after the task has finished, so a line logged during the linger could not be
    // missed.
    EXPECT_EQ(test::LogCapture::get().matching("--metrics-linger"), std::vector<std::string>{});
}

}  // namespace
}  // namespace brindel
