/*
 * Tests the queue that carries log lines to a writer, and the writer that puts them on a file
 * descriptor. LineQueue takes lines through push, hands them on in batches and, when it had to
 * refuse some, adds a line from drop_text with their number. A Recorder stands at the far end,
 * stores the batches and can be held so that the queue fills up. It is declared before its queue,
 * because the queue may write to it until destroyed. The last test uses a real pipe.
 */
#include "log/log_sink.hpp"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brindel::log {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 10s;  // far beyond what any wait here needs

// The tests recognise these lines by their first eight characters and parse the number from
// position 8, so wording and parsing must change together.
std::string drop_text(std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; }

// A writer that records every batch and, while held, blocks inside the write
// until the test releases it.
class Recorder {
public:
    LineQueue::Writer writer() {
        return [this](std::span<const std::string_view> lines) {
            std::unique_lock lock(mutex_);
            // Counted and announced before the wait, so entered() can tell that the writer has
            // arrived while it is still held. The wait gives up the mutex, which lets the test
            // call release() meanwhile.
            ++writes_entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            // Copied into strings, since the queue uses the space behind the views again for later
            // lines.
            std::vector<std::string> batch(lines.begin(), lines.end());
            batches_.push_back(batch);
        };
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until the writer has been entered `n` times in all.
    bool entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return writes_entered_ >= n; });
    }
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> all;
        for (const auto& batch : batches_) all.insert(all.end(), batch.begin(), batch.end());
        return all;
    }
    std::vector<std::vector<std::string>> batches() {
        const std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int writes_entered_ = 0;
    std::vector<std::vector<std::string>> batches_;
};

std::string numbered(int i, std::size_t length) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(length - 1, static_cast<char>('a' + i % 26));
    return line + "\n";
}

// A small queue goes round its buffer many times; lines of every length
// (and so every padding) come out whole, in order, and in batches that a pipe
// keeps together.
TEST(log_sink, lines_come_out_whole_and_in_order_across_many_laps) {
    Recorder recorder;
    std::vector<std::string> accepted;
    {
        LineQueue queue(4096, recorder.writer(), drop_text);
        for (int i = 0; i < 3000; ++i) {
            const std::string line = numbered(i, 10 + static_cast<std::size_t>(i * 37 % 700));
            // A refused push counts as a drop even though the line gets in at the second try. So
            // the reported drops are compared with dropped(), while no line may be missing from
            // the output.
            if (!queue.push(line)) {
                // Full: let it drain, then the same line must fit.
                ASSERT_TRUE(queue.flush(patience));
                ASSERT_TRUE(queue.push(line));
            }
            accepted.push_back(line);
        }
        ASSERT_TRUE(queue.flush(patience));
        std::vector<std::string> written;
        std::uint64_t reported = 0;
        for (const auto& line : recorder.lines()) {
            if (line.rfind("dropped ", 0) == 0) {
                reported += std::stoull(line.substr(8));
            } else {
                written.push_back(line);
            }
        }
        EXPECT_EQ(written, accepted);
        EXPECT_EQ(reported, queue.dropped());
    }
    // Read after the queue is gone, so its last batch is included. POSIX keeps a pipe write of up
    // to PIPE_BUF bytes in one piece; the check allows more only for a single line.
    for (const auto& batch : recorder.batches()) {
        std::size_t bytes = 0;
        for (const auto& line : batch) bytes += line.size();
        EXPECT_TRUE(batch.size() == 1 || bytes <= PIPE_BUF) << batch.size() << " lines, " << bytes << " bytes";
    }
}

TEST(log_sink, a_full_queue_drops_and_counts_and_reports_once_drained) {
    Recorder recorder;
    LineQueue queue(4096, recorder.writer(), drop_text);
    recorder.hold();
    ASSERT_TRUE(queue.push(numbered(0, 100)));
    ASSERT_TRUE(recorder.entered(1));  // the writer now sits in its first write, with line 0

    std::vector<std::string> accepted{numbered(0, 100)};
    int i = 1;
    for (; i < 1000; ++i) {
        if (!queue.push(numbered(i, 100))) break;
        accepted.push_back(numbered(i, 100));
    }
    ASSERT_LT(i, 1000) << "the queue never filled up";
    EXPECT_GT(accepted.size(), 30u);  // 4 KiB holds about 36 such lines
    // The push that ended the loop was the first drop; these nine make 10.
    for (int k = 1; k < 10; ++k) EXPECT_FALSE(queue.push(numbered(i + k, 100)));
    EXPECT_EQ(queue.dropped(), 10u);
    EXPECT_FALSE(queue.flush(20ms)) << "flushed with the writer stuck";

    recorder.release();
    ASSERT_TRUE(queue.flush(patience));
    std::vector<std::string> expected = accepted;
    expected.push_back("dropped 10\n");
    EXPECT_EQ(recorder.lines(), expected);

    // Drained, it takes lines again and has nothing more to report.
    ASSERT_TRUE(queue.push("after\n"));
    ASSERT_TRUE(queue.flush(patience));
    expected.push_back("after\n");
    EXPECT_EQ(recorder.lines(), expected);
    // dropped() is a running total and stays at 10 after the report, while the report itself is
    // not repeated.
    EXPECT_EQ(queue.dropped(), 10u);
}

TEST(log_sink, a_line_longer_than_the_queue_is_dropped_and_reported) {
    Recorder recorder;
    LineQueue queue(4096, recorder.writer(), drop_text);
    // Would not fit even into an empty queue. The flush still has to wait for the report, although
    // no line was accepted.
    EXPECT_FALSE(queue.push(std::string(5000, 'x')));
    ASSERT_TRUE(queue.flush(patience));
    EXPECT_EQ(recorder.lines(), std::vector<std::string>{"dropped 1\n"});
}

TEST(log_sink, destruction_writes_what_is_queued) {
    Recorder recorder;
    std::vector<std::string> pushed;
    {
        LineQueue queue(64 * 1024, recorder.writer(), drop_text);
        recorder.hold();
        for (int i = 0; i < 50; ++i) {
            pushed.push_back(numbered(i, 80));
            ASSERT_TRUE(queue.push(pushed.back()));
        }
        // Must come before the queue is destroyed: the remaining lines still go through this
        // writer, and a held one would never return.
        recorder.release();
    }
    EXPECT_EQ(recorder.lines(), pushed);
}

// Each thread's accepted lines arrive whole and in that thread's order, and
// every line is either written or counted as dropped.
TEST(log_sink, many_threads_push_at_once) {
    constexpr int threads = 4;
    constexpr int per_thread = 5000;
    Recorder recorder;
    std::uint64_t dropped = 0;
    std::array<int, threads> accepted{};
    {
        LineQueue queue(16 * 1024, recorder.writer(), drop_text);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&queue, &accepted, t] {
                for (int i = 0; i < per_thread; ++i) {
                    std::string line = fmt::format("T{} {} ", t, i);
                    line.resize(40 + static_cast<std::size_t>(i % 90), 'z');
                    line.push_back('\n');
                    if (queue.push(line)) ++accepted[static_cast<std::size_t>(t)];
                }
            });
        }
        for (std::thread& w : workers) w.join();
        ASSERT_TRUE(queue.flush(patience));
        dropped = queue.dropped();
    }
    std::array<int, threads> last{-1, -1, -1, -1};
    std::array<int, threads> seen{};
    std::uint64_t reported = 0;
    for (const std::string& line : recorder.lines()) {
        SCOPED_TRACE(line);
        if (line.rfind("dropped ", 0) == 0) {
            reported += std::stoull(line.substr(8));
            continue;
        }
        ASSERT_EQ(line[0], 'T');
        const int t = line[1] - '0';
        ASSERT_TRUE(t >= 0 && t < threads);
        const int i = std::stoi(line.substr(3));
        // Gaps are fine, since lines may be dropped; a repeat or a step back is not.
        EXPECT_GT(i, last[static_cast<std::size_t>(t)]);
        last[static_cast<std::size_t>(t)] = i;
        ++seen[static_cast<std::size_t>(t)];
        EXPECT_EQ(line.size(), 41u + static_cast<std::size_t>(i % 90));
        // After the second space only filler may follow, up to the newline. In "T2 17 zz" that
        // space is at position 5, so the search starts at 6; a piece of another line would end it
        // too early.
        EXPECT_EQ(line.find_first_not_of('z', line.find(' ', 3) + 1), line.size() - 1);
    }
    EXPECT_EQ(seen, accepted);
    EXPECT_EQ(reported, dropped);
    int total = 0;
    for (int a : accepted) total += a;
    EXPECT_EQ(static_cast<std::uint64_t>(total) + dropped, std::uint64_t{threads} * per_thread);
}

// A non-blocking pipe smaller than the batch: the write comes back partial
// or refused, and the rest follows as the reader makes room.
TEST(log_sink, fd_writer_finishes_partial_writes) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // The kernel may round the size up, so only success is checked. The batch is 60 * 300 = 18000
    // bytes.
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    std::vector<std::string> lines;
    std::string expected;
    for (int i = 0; i < 60; ++i) {
        lines.push_back(numbered(i, 300));
        expected += lines.back();
    }
    std::string got;
    // Has to run alongside the writer, since a full pipe takes no more until someone reads. The
    // deadline ends the loop if bytes go missing; an empty non-blocking pipe gives -1 and is
    // simply tried again.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        char buffer[1024];
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else {
                std::this_thread::yield();
            }
        }
    });
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    fd_writer(fds[1])(views);
    reader.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace brindel::log
