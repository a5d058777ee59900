// What a walker leaves for Prometheus at its end, and its synchronised start,
// in the built program: the endpoint lingering with the totals of the
// summary, the final metrics file, a signal that ends the linger or skips
// it, and the wait for --start-at.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built program as a bouncer and a walker on loopback and checks the walker by its exit
// status, its standard error, its files and its HTTP endpoint. Each test waits for the bouncer's
// "Starting server" line before a walker starts, and stops the bouncer with a signal last. The
// first test reads the same counts from three places, the scraped page, the metrics file and the
// JSON summary, through the small helpers above the tests. The key below is shared by both sides
// of every run.
const std::string key = "6262";

// GET /metrics from 127.0.0.1:port: the body, or "" when no whole answer came within 20 s.
std::string scrape_body(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string response;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        // "Connection: close" asks the server to end the stream after its answer, which is what
        // stops the read loop: recv then returns 0.
        const std::string request = "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n";
        // With MSG_NOSIGNAL, a peer that has already closed makes send fail instead of killing the
        // test process with SIGPIPE.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 20000) <= 0) break;
                char chunk[16384];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                response.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    const auto body = response.find("\r\n\r\n");
    // The headers end at the first blank line, and + 4 steps over its "\r\n\r\n". Another status
    // than 200 gives "" too, so callers need only check for an empty page.
    return response.starts_with("HTTP/1.1 200 OK\r\n") && body != std::string::npos ? response.substr(body + 4) : "";
}

// The value of the sample of `name` (with any labels) on a page, or -1.
long long sample(const std::string& page, const std::string& name) {
    // The name must start a line and be followed by labels or a space, so neither a "# HELP" line
    // nor a longer name that begins the same way matches. Group 3 is the value: `name{a="b"} 12`
    // gives 12. Only a plain run of digits counts, so 1.5 gives -1. The first matching sample
    // wins, and the name goes into the pattern unescaped.
    const std::regex line("(^|\n)" + name + "(\\{[^}]*\\})? ([0-9]+)\n");
    std::smatch found;
    return std::regex_search(page, found, line) ? std::stoll(found[3]) : -1;
}

// A file that cannot be opened reads as "", so a missing file shows up in the caller's checks
// rather than here.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Owns a fresh directory and removes it with its contents at the end of the scope. Declared before
// the child processes in a test, it is destroyed after them.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X in place, so the template has to be a writable string.
        std::string name = (fs::temp_directory_path() / "brindel-final-e2e.XXXXXX").string();
        path = ::mkdtemp(name.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// A walker's counts as its summary's totals and as a metrics page name them.
struct Count {
    const char* summary;
    const char* metric;
};
constexpr Count counts[] = {
    {"pkts_sent", "brindel_walker_tracers_sent_total"},
    {"pkts_rcvd", "brindel_walker_tracers_received_total"},
    {"pkts_lost", "brindel_walker_tracers_lost_total"},
    {"flows_attempted", "brindel_walker_flows_attempted"},
    {"flows_answered", "brindel_walker_flows_answered"},
};

TEST(final_metrics_e2e, a_run_that_ends_by_itself_lingers_with_the_summarys_totals_until_a_signal) {
    const unsigned short base = free_udp_port(3);
    const TempDir dir;
    const std::vector<std::string> env = {"NO_COLOR=1", "BRINDEL_WORKER_THREADS=2"};
    Child bouncer(brindel_exe(), {"-s", "-k", key, "-p", std::to_string(base), "-n", "3", "127.0.0.1"}, env);
    ASSERT_TRUE(bouncer.wait_for_err("Starting server", 20s)) << bouncer.err();
    const std::string summary = (dir.path / "walker.json").string();
    const std::string file = (dir.path / "walker.prom").string();
    // Port 0 lets the system pick a free port for the endpoint, so the test learns it from the log
    // line below. The linger of 120 s is far longer than the steps that follow need.
    Child walker(brindel_exe(),
                 {"-k", key, "-p", std::to_string(base), "-n", "2", "-c", "parallel", "--rate", "200", "--duration",
                  "1", "--metrics", "127.0.0.1:0", "--metrics-linger", "120", "--metrics-file", file, "--summary",
                  summary, "127.0.0.1"},
                 env);
    const std::regex lingering(
        "INFO brindel: The run has ended; http://127.0.0.1:([0-9]+)/metrics serves its final values for 120 s more "
        "\\(--metrics-linger\\)\n");
    std::smatch found;
    ASSERT_TRUE(walker.wait_until([&] { return std::regex_search(walker.err(), found, lingering); }, 30s))
        << walker.err();
    const auto port = static_cast<unsigned short>(std::stoi(found[1]));
    const std::string page = scrape_body(port);
    ASSERT_FALSE(page.empty());
    rapidjson::Document doc;
    doc.Parse(read_file(summary).c_str());
    // Parsing an empty or broken summary leaves a document that is no object, and HasMember may be
    // called only on an object, hence the order of the two checks.
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("totals")) << read_file(summary);
    const std::string written = read_file(file);
    // The file and the page must agree byte for byte, not just in the counts compared below.
    EXPECT_EQ(written, page);
    for (const Count& c : counts) {
        SCOPED_TRACE(c.metric);
        // A metric missing from the page samples as -1, which no unsigned total can equal.
        const auto total = static_cast<long long>(doc["totals"][c.summary].GetUint64());
        EXPECT_EQ(sample(page, c.metric), total) << page;
    }
    // Without this, a run that sent nothing could pass the loop above with zeros on both sides.
    EXPECT_GT(sample(page, "brindel_walker_tracers_sent_total"), 0);
    // A signal ends the linger at once, and the run's own exit status stands.
    walker.send_signal(SIGINT);
    // The bound is well below the 120 s linger, so a walker that ignored the signal would still be
    // running here.
    const Exit e = walker.wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    bouncer.send_signal(SIGINT);
    EXPECT_EQ(bouncer.wait(20s).status, 0);
}

TEST(final_metrics_e2e, a_run_stopped_by_a_signal_does_not_linger) {
    const unsigned short base = free_udp_port(1);
    const std::vector<std::string> env = {"NO_COLOR=1", "BRINDEL_WORKER_THREADS=1"};
    Child bouncer(brindel_exe(), {"-s", "-k", key, "-p", std::to_string(base), "-n", "1", "127.0.0.1"}, env);
    ASSERT_TRUE(bouncer.wait_for_err("Starting server", 20s)) << bouncer.err();
    Child walker(brindel_exe(),
                 {"-k", key, "-p", std::to_string(base), "-n", "1", "-c", "parallel", "--metrics", "127.0.0.1:0",
                  "127.0.0.1"},
                 env);
    // The signal must reach a run in progress, so the test first waits for a completed walk; no
    // --duration is given.
    ASSERT_TRUE(walker.wait_for_err("have completed first walk", 20s)) << walker.err();
    walker.send_signal(SIGINT);
    // The default linger is 30 s: a walker that lingered would still run at this bound.
    const Exit e = walker.wait(20s);
    EXPECT_EQ(e.status, 0) << e.err;
    // The line that announces a linger ends in "(--metrics-linger)", as the test above matches it,
    // so the flag's absence shows that none was announced.
    EXPECT_EQ(e.err.find("--metrics-linger"), std::string::npos) << e.err;
    bouncer.send_signal(SIGINT);
    EXPECT_EQ(bouncer.wait(20s).status, 0);
}

TEST(final_metrics_e2e, sessions_wait_for_the_start_time_and_a_past_one_is_warned_of) {
    const unsigned short base = free_udp_port(1);
    const std::vector<std::string> env = {"NO_COLOR=1", "BRINDEL_WORKER_THREADS=1"};
    Child bouncer(brindel_exe(), {"-s", "-k", key, "-p", std::to_string(base), "-n", "1", "127.0.0.1"}, env);
    ASSERT_TRUE(bouncer.wait_for_err("Starting server", 20s)) << bouncer.err();
    // The wall clock, not a steady one, because the program is given an absolute time.
    const auto start = std::chrono::system_clock::now() + 2s;
    const auto start_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
    char unix_text[32];
    // Seconds and milliseconds are printed apart, with the latter padded to three digits: 12005 ms
    // becomes "12.005", where an unpadded "12.5" would mean half a second.
    std::snprintf(unix_text, sizeof unix_text, "%lld.%03lld", static_cast<long long>(start_ms / 1000),
                  static_cast<long long>(start_ms % 1000));
    const Exit on_time = run_brindel({"-k", key, "-p", std::to_string(base), "-n", "1", "-c", "parallel",
                                      "--duration", "0.5", "--start-at", unix_text, "127.0.0.1"},
                                     env, 30s);
    EXPECT_EQ(on_time.status, 0) << on_time.err;
    EXPECT_TRUE(std::regex_search(on_time.err, std::regex("INFO brindel::walker: Sessions start at "
                                                          "[0-9-]+T[0-9:.]+Z, in [0-9]+\\.[0-9]{2} s \\(--start-at\\)")))
        << on_time.err;
    // The run lasts its duration from the start time: it cannot end before both have passed.
    EXPECT_GE(std::chrono::system_clock::now(), start + 500ms);

    const Exit late = run_brindel({"-k", key, "-p", std::to_string(base), "-n", "1", "-c", "parallel",
                                   "--duration", "0.5", "--start-at", "2027-01-01T00:00:00Z", "127.0.0.1"},
                                  env, 30s);
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_TRUE(std::regex_search(late.err, std::regex("WARN brindel::walker: The --start-at time passed "
                                                       "[0-9]+\\.[0-9]{2} s ago: the sessions start at once, out of "
                                                       "step with walkers that started on time\n")))
        << late.err;
    bouncer.send_signal(SIGINT);
    EXPECT_EQ(bouncer.wait(20s).status, 0);
}

}  // namespace
}  // namespace brindel::test
