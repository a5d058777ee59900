// Start-up, exit statuses and standard streams of the built program.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <unistd.h>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(startup, refused_command_lines_exit_with_status_2_and_report_on_stderr) {
    struct Case {
        std::vector<std::string> args;
        std::string first_err_line;
    };
    const Case cases[] = {
        {{"-k", "1", "--interval", "5", "192.0.2.1"},
         "error: invalid value '5' for '--interval <INTERVAL>': Interval must be larger than 5ms"},
        {{"-k", "1", "-n", "0", "192.0.2.1"},
         "error: invalid value '0' for '--sessions <NUM_SESSIONS>': Number of sessions must be at least 1"},
        {{"-k", "1", "--output-modes", "json"}, "error: unexpected argument '--output-modes' found"},
        {{"192.0.2.1"}, "error: the following required arguments were not provided:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Exit e = run_brindel(c.args);
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(first_line(e.err), c.first_err_line);
        EXPECT_EQ(e.out, "");
    }
}

TEST(startup, version_and_help_need_no_key) {
    const Exit v = run_brindel({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "brindel " BRINDEL_VERSION "\n");
    const Exit h = run_brindel({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Session generator for firewall testing"), std::string::npos);
}

TEST(startup, a_walker_without_target_is_refused_after_the_args_line) {
    const Exit e = run_brindel({"-k", "987654321987"}, {"BRINDEL_LOG=debug", "NO_COLOR=1"});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    const auto args_at = e.err.find("DEBUG brindel: Args: Args { server: false, base_port: 6000,");
    const auto error_at = e.err.find("ERROR brindel: Target must be specified for client mode.\n");
    ASSERT_NE(args_at, std::string::npos) << e.err;
    ASSERT_NE(error_at, std::string::npos) << e.err;
    EXPECT_LT(args_at, error_at);
    EXPECT_EQ(e.err.find("987654321987"), std::string::npos) << "the key must never be logged";
}

TEST(startup, json_mode_logs_json_from_the_first_line_without_colour) {
    const Exit e = run_brindel({"-k", "5", "-m", "json"}, {"BRINDEL_LOG=debug"});
    EXPECT_EQ(e.status, 2);
    ASSERT_FALSE(e.err.empty());
    EXPECT_EQ(e.err.rfind("{\"timestamp\":\"", 0), 0u) << e.err;
    EXPECT_NE(first_line(e.err).find(R"("level":"DEBUG","message":"Args: Args { server: false)"), std::string::npos)
        << e.err;
    EXPECT_EQ(e.err.find('\x1b'), std::string::npos);
}

TEST(startup, text_lines_are_coloured_only_on_a_terminal_unless_no_color_or_a_dumb_term) {
    struct Case {
        ErrorStream stream;
        const char* no_color;  // nullptr: unset
        const char* term;
        bool coloured;
    };
    const Case cases[] = {
        {ErrorStream::Terminal, nullptr, "xterm", true}, {ErrorStream::Terminal, "", "xterm", true},
        {ErrorStream::Terminal, "1", "xterm", false},    {ErrorStream::Terminal, nullptr, "dumb", false},
        {ErrorStream::Pipe, nullptr, "xterm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("terminal={} NO_COLOR={} TERM={}", c.stream == ErrorStream::Terminal,
                                 c.no_color ? c.no_color : "(unset)", c.term));
        std::vector<std::string> env{std::string("TERM=") + c.term};
        if (c.no_color) env.push_back(std::string("NO_COLOR=") + c.no_color);
        Child child(brindel_exe(), {"-k", "5"}, env, {}, c.stream);
        const Exit e = child.wait();
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find("Target must be specified for client mode."), std::string::npos);
        EXPECT_EQ(e.err.find('\x1b') != std::string::npos, c.coloured) << e.err;
    }
}

TEST(startup, an_invalid_filter_directive_is_reported_and_info_applies) {
    const Exit e = run_brindel({"-k", "5"}, {"BRINDEL_LOG=brindel=loud", "NO_COLOR=1"});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err.rfind("ignoring `brindel=loud`: ", 0), 0u) << e.err;
    EXPECT_NE(e.err.find("ERROR brindel: Target must be specified"), std::string::npos);
}

TEST(startup, a_closed_standard_output_is_reopened_on_the_null_device) {
    // With stdout closed, the first socket would take descriptor 1 and every
    // report line would go to it and fail; on /dev/null the run carries on.
    const unsigned short port = free_udp_port();
    Child bouncer(brindel_exe(), {"-s", "-k", "1", "-p", std::to_string(port), "-i", "50", "127.0.0.1"},
                  {"NO_COLOR=1", "BRINDEL_LOG=debug"}, {1});
    // The aggregator has the port's record, so the totals line at the
    // interrupt goes to standard output; its interrupt listener is in place by then.
    ASSERT_TRUE(bouncer.wait_for_err("DEBUG brindel::aggregator: Counters received", 10s)) << bouncer.err();
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(10s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.err.find("CTRL+C, exiting"), std::string::npos) << e.err;
}

TEST(startup, a_closed_pipe_on_standard_output_ends_the_run_with_status_1) {
    const unsigned short port = free_udp_port();
    Child bouncer(brindel_exe(), {"-s", "-k", "1", "-p", std::to_string(port), "-i", "50", "127.0.0.1"},
                  {"NO_COLOR=1"});
    ASSERT_TRUE(bouncer.wait_for_out("pkts_rcvd", 10s));
    bouncer.close_out();
    const Exit e = bouncer.wait(10s);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("ERROR brindel::aggregator: Failed to write report to standard output: Broken pipe"),
              std::string::npos)
        << e.err;
}

// The run still ends in order: its totals are settled, the summary written.
TEST(startup, a_closed_pipe_on_standard_output_still_leaves_the_summary) {
    const unsigned short port = free_udp_port();
    const std::string summary = ::testing::TempDir() + "closed-pipe-summary-" + std::to_string(port) + ".json";
    std::remove(summary.c_str());
    Child bouncer(brindel_exe(),
                  {"-s", "-k", "1", "-p", std::to_string(port), "-i", "50", "--summary", summary, "127.0.0.1"},
                  {"NO_COLOR=1"});
    ASSERT_TRUE(bouncer.wait_for_out("pkts_rcvd", 10s));
    bouncer.close_out();
    const Exit e = bouncer.wait(20s);
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_NE(e.err.find("ERROR brindel::aggregator: Failed to write report to standard output: Broken pipe"),
              std::string::npos)
        << e.err;
    EXPECT_EQ(access(summary.c_str(), R_OK), 0) << e.err;
    std::remove(summary.c_str());
}

// A role as the tests below run it: the walker walks to a bouncer they start first.
struct RoleCase {
    const char* role;
    bool walker;
};
constexpr RoleCase both_roles[] = {{"bouncer", false}, {"walker", true}};

std::vector<std::string> role_args(const RoleCase& c, unsigned short port, std::vector<std::string> extra) {
    std::vector<std::string> args = c.walker ? std::vector<std::string>{"-k", "1", "-p", std::to_string(port)}
                                             : std::vector<std::string>{"-s", "-k", "1", "-p", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("127.0.0.1");
    return args;
}

// Report lines that nobody reads in time are lost as surely as refused ones:
// the run says how many and ends with status 1, in both roles.
TEST(startup, report_lines_that_nobody_reads_end_the_run_with_status_1) {
    for (const RoleCase& c : both_roles) {
        SCOPED_TRACE(c.role);
        const unsigned short port = free_udp_port();
        std::optional<Child> bouncer;
        if (c.walker) {
            bouncer.emplace(brindel_exe(), role_args({"bouncer", false}, port, {"-m", "json"}),
                            std::vector<std::string>{"NO_COLOR=1"});
            ASSERT_TRUE(bouncer->wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer->err();
        }
        Child role(brindel_exe(), role_args(c, port, {"-i", "100", "-m", "verbose", "--duration", "1"}),
                   {"NO_COLOR=1"});
        role.block_out();
        const Exit e = role.wait(30s);
        EXPECT_EQ(e.status, 1) << e.err;
        EXPECT_NE(e.err.find(" report lines could not be written to standard output: nobody read them in 2s\n"),
                  std::string::npos)
            << e.err;
        if (bouncer) bouncer->send_signal(SIGINT);
    }
}

// A standard output closed at start is reopened on /dev/null, and the run says
// so: its report lines are read by nobody.
TEST(startup, a_closed_standard_output_is_warned_of_in_both_roles) {
    for (const RoleCase& c : both_roles) {
        SCOPED_TRACE(c.role);
        const unsigned short port = free_udp_port();
        std::optional<Child> bouncer;
        if (c.walker) {
            bouncer.emplace(brindel_exe(), role_args({"bouncer", false}, port, {"-m", "json"}),
                            std::vector<std::string>{"NO_COLOR=1"});
            ASSERT_TRUE(bouncer->wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer->err();
        }
        Child role(brindel_exe(), role_args(c, port, {"--duration", "1"}), {"NO_COLOR=1"}, {1});
        const Exit e = role.wait(20s);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_NE(e.err.find("WARN brindel: Standard output was closed at start: report lines go to /dev/null\n"),
                  std::string::npos)
            << e.err;
        if (bouncer) bouncer->send_signal(SIGINT);
    }
}

// The threads of a process that leave SIGINT unblocked, from /proc.
std::size_t threads_taking_sigint(pid_t pid) {
    std::size_t taking = 0;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            if ((blocked & (1ULL << (SIGINT - 1))) == 0) ++taking;
        }
    }
    return taking;
}

// Only the runtime's worker threads take the run's signals: a signal that
// landed in an engine's loop or a writer thread would wait there, under the
// thread sanitizer, until that thread woke up.
TEST(startup, only_the_runtimes_threads_take_the_run_signals) {
    for (const RoleCase& c : both_roles) {
        SCOPED_TRACE(c.role);
        const unsigned short port = free_udp_port();
        std::optional<Child> bouncer;
        if (c.walker) {
            bouncer.emplace(brindel_exe(), role_args({"bouncer", false}, port, {"-m", "json"}),
                            std::vector<std::string>{"NO_COLOR=1"});
            ASSERT_TRUE(bouncer->wait_for_out("\"pkts_rcvd\"", 10s)) << bouncer->err();
        }
        Child role(brindel_exe(), role_args(c, port, {"-m", "json", "-i", "100"}),
                   {"NO_COLOR=1", "BRINDEL_WORKER_THREADS=2"});
        // The first report line comes once every thread of the run is up.
        ASSERT_TRUE(role.wait_for_out("\"pkts_", 10s)) << role.err();
        // The two workers; the walker's name lookup adds Asio's resolver
        // thread, started by a worker, which waits in a condition variable.
        EXPECT_LE(threads_taking_sigint(role.pid()), c.walker ? 3u : 2u);
        EXPECT_GE(threads_taking_sigint(role.pid()), 2u);
        role.send_signal(SIGINT);
        EXPECT_EQ(role.wait(20s).status, 0) << role.err();
        if (bouncer) bouncer->send_signal(SIGINT);
    }
}

// Both roles refuse a summary they could not write before any datagram.
TEST(startup, a_summary_that_cannot_be_written_fails_the_start_with_status_1) {
    const std::string dir = ::testing::TempDir();
    const unsigned short port = free_udp_port();
    const std::vector<std::vector<std::string>> runs = {
        {"-s", "-k", "1", "-p", std::to_string(port), "--duration", "30", "--summary", dir, "127.0.0.1"},
        {"-k", "1", "-p", std::to_string(port), "--duration", "30", "--summary", dir, "127.0.0.1"},
        {"-s", "-k", "1", "-p", std::to_string(port), "--duration", "30", "--summary", dir + "/none/s.json",
         "127.0.0.1"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
        const Exit e = run_brindel(args, {"NO_COLOR=1"}, 20s);
        EXPECT_EQ(e.status, 1);
        const std::string why = args[args.size() - 2] == dir ? "Is a directory" : "No such file or directory";
        EXPECT_NE(e.err.find("Failed to write summary " + args[args.size() - 2] + ": " + why + "\n"),
                  std::string::npos)
            << e.err;
        EXPECT_EQ(e.err.find("Probe"), std::string::npos) << e.err;
        EXPECT_EQ(e.out, "");
    }
}

TEST(startup, sigint_prints_totals_and_exits_0_without_done) {
    const unsigned short port = free_udp_port(2);
    Child bouncer(brindel_exe(), {"-s", "-k", "1", "-p", std::to_string(port), "-n", "2", "-i", "100", "-m", "json"});
    ASSERT_TRUE(bouncer.wait_for_out("\n", 10s));
    ASSERT_TRUE(bouncer.wait_for_out("}\n{", 10s));
    const std::size_t reports = bouncer.out_lines();
    bouncer.send_signal(SIGINT);
    const Exit e = bouncer.wait(10s);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out.find("Done"), std::string::npos);
    std::size_t lines = 0;
    for (char ch : e.out) lines += ch == '\n';
    EXPECT_GE(lines, reports + 1);  // the totals line after the periodic ones
    EXPECT_NE(e.err.find("CTRL+C, exiting"), std::string::npos);
}

}  // namespace
}  // namespace brindel::test
