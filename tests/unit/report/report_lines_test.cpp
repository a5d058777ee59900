#include "report/report_lines.hpp"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <future>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using namespace std::chrono_literals;

// As in the program, a write to a pipe whose reader has left fails with EPIPE
// instead of ending the process.
const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        ::close(write_end);
    }
    // Reads until `size` bytes have come or nothing comes for a while.
    std::string read(std::size_t size) {
        std::string text;
        while (text.size() < size) {
            pollfd p{read_end, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(read_end, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    int read_end = -1;
    int write_end = -1;
};

TEST(report_lines, lines_that_are_read_are_all_written_in_order) {
    ASSERT_TRUE(sigpipe_ignored);
    Pipe pipe;
    ReportLines lines(pipe.write_end);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        expected += line;
        EXPECT_TRUE(lines.write(line));
    }
    EXPECT_EQ(pipe.read(expected.size()), expected);
    EXPECT_EQ(lines.settle(10s), 0u);
    EXPECT_EQ(lines.failure(), 0);
}

// A reader that never reads fills the pipe; the lines wait in the queue, the
// writer does not hold up whoever writes them, and the end waits only so long.
TEST(report_lines, a_reader_that_reads_nothing_holds_up_neither_the_lines_nor_their_end) {
    Pipe pipe;
    ReportLines lines(pipe.write_end);
    const std::string line(200, 'x');
    constexpr int count = 2000;  // 400 KB: six times what a pipe holds
    for (int i = 0; i < count; ++i) lines.write(line + "\n");
    const auto before = std::chrono::steady_clock::now();
    const std::uint64_t unwritten = lines.settle(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
    EXPECT_GT(unwritten, 0u);
    EXPECT_LT(unwritten, static_cast<std::uint64_t>(count));
    EXPECT_EQ(lines.failure(), 0);
    // The reader leaves: the writer, stuck until now, fails and is free again.
    ::close(pipe.read_end);
    pipe.read_end = -1;
}

TEST(report_lines, a_closed_reader_is_told_once_with_its_error) {
    Pipe pipe;
    ::close(pipe.read_end);
    pipe.read_end = -1;
    ReportLines lines(pipe.write_end);
    std::promise<int> told;
    int calls = 0;
    lines.on_failure([&](int error) {
        if (++calls == 1) told.set_value(error);
    });
    lines.write("first\n");
    auto error = told.get_future();
    ASSERT_EQ(error.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(error.get(), EPIPE);
    EXPECT_FALSE(lines.write("second\n"));
    EXPECT_EQ(lines.settle(10s), 2u);
    EXPECT_EQ(lines.failure(), EPIPE);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace brindel
