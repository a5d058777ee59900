// Start-up, exit statuses and standard streams of the built program.

#include <csignal>
#include <cstdio>
#include <vector>

#include <unistd.h>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

// Runs the built program as a child process and checks what shows from outside: its exit status
// and the text on its standard streams. Runs that end by themselves mostly go through run_brindel,
// which hands back an Exit. Tests that must act during a run hold a Child, wait for output proving
// the program has got far enough, then signal it or close its pipe and wait for its end. Acting
// before that output appears would test an earlier stage of start-up instead. The statuses
// expected are 2 for a refused command line, 1 for a failure while running and 0 after an
// interrupt.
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
        // The trace names a case by its last argument, and back() needs at least one, so a case
        // with an empty list cannot go in this table.
        SCOPED_TRACE(c.args.back());
        const Exit e = run_brindel(c.args);
        EXPECT_EQ(e.status, 2);
        // Only the first line is compared, which leaves whatever follows it on stderr free to
        // change.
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
    // The debug level makes the arguments line visible, and the long key cannot turn up in the log
    // by chance.
    const Exit e = run_brindel({"-k", "987654321987"}, {"BRINDEL_LOG=debug", "NO_COLOR=1"});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    const auto args_at = e.err.find("DEBUG brindel: Args: Args { server: false, base_port: 6000,");
    const auto error_at = e.err.find("ERROR brindel: Target must be specified for client mode.\n");
    // Both searches must succeed before the positions are compared: npos is the largest value, so
    // a missing error line would otherwise pass as coming after the arguments.
    ASSERT_NE(args_at, std::string::npos) << e.err;
    ASSERT_NE(error_at, std::string::npos) << e.err;
    EXPECT_LT(args_at, error_at);
    EXPECT_EQ(e.err.find("987654321987"), std::string::npos) << "the key must never be logged";
}

TEST(startup, json_mode_logs_json_from_the_first_line_without_colour) {
    const Exit e = run_brindel({"-k", "5", "-m", "json"}, {"BRINDEL_LOG=debug"});
    EXPECT_EQ(e.status, 2);
    ASSERT_FALSE(e.err.empty());
    // rfind from position 0 can match only at the very start, so one plain text line ahead of the
    // JSON fails this.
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
        // An empty string still adds "NO_COLOR=", so the second row covers a variable that is set
        // but empty and expects colour, just as when it is unset.
        if (c.no_color) env.push_back(std::string("NO_COLOR=") + c.no_color);
        Child child(brindel_exe(), {"-k", "5"}, env, {}, c.stream);
        const Exit e = child.wait();
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find("Target must be specified for client mode."), std::string::npos);
        // Comparing two booleans catches both errors: colour where none is expected and none where
        // it is.
        EXPECT_EQ(e.err.find('\x1b') != std::string::npos, c.coloured) << e.err;
    }
}

TEST(startup, an_invalid_filter_directive_is_reported_and_info_applies) {
    const Exit e = run_brindel({"-k", "5"}, {"BRINDEL_LOG=brindel=loud", "NO_COLOR=1"});
    EXPECT_EQ(e.status, 2);
    // The message must be the first thing on stderr; the reason after the colon is left open.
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
    // A report that could not be written ends a run with status 1, as the closed pipe tests below
    // expect, so 0 also shows that descriptor 1 took the lines.
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.err.find("CTRL+C, exiting"), std::string::npos) << e.err;
}

TEST(startup, a_closed_pipe_on_standard_output_ends_the_run_with_status_1) {
    const unsigned short port = free_udp_port();
    Child bouncer(brindel_exe(), {"-s", "-k", "1", "-p", std::to_string(port), "-i", "50", "127.0.0.1"},
                  {"NO_COLOR=1"});
    ASSERT_TRUE(bouncer.wait_for_out("pkts_rcvd", 10s));
    // With the reading end gone, the bouncer's next report fails with "Broken pipe"; status 1
    // shows that it ended itself and was not killed by SIGPIPE.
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
    // A file left by an earlier run would satisfy the access() check below without this run
    // writing anything.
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

// Both roles refuse a summary they could not write before any datagram.
TEST(startup, a_summary_that_cannot_be_written_fails_the_start_with_status_1) {
    const std::string dir = ::testing::TempDir();
    const unsigned short port = free_udp_port();
    // The first two runs give each role a directory as its summary file, the third a path whose
    // parent does not exist.
    const std::vector<std::vector<std::string>> runs = {
        {"-s", "-k", "1", "-p", std::to_string(port), "--duration", "30", "--summary", dir, "127.0.0.1"},
        {"-k", "1", "-p", std::to_string(port), "--duration", "30", "--summary", dir, "127.0.0.1"},
        {"-s", "-k", "1", "-p", std::to_string(port), "--duration", "30", "--summary", dir + "/none/s.json",
         "127.0.0.1"},
    };
    for (const auto& args : runs) {
        // The summary path is found as the last argument but one, so every run must keep it right
        // before the target.
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
        // The 20 s limit is below the 30 s duration, so a run that started in spite of its summary
        // would not finish in time.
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
    // A closing brace, a newline and an opening brace mean that one report is complete and a
    // second has begun.
    ASSERT_TRUE(bouncer.wait_for_out("}\n{", 10s));
    // Counted before the signal, so it is a lower bound: more periodic reports may still come out
    // before the interrupt takes effect, hence the "at least" below.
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
