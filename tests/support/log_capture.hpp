#pragma once
// Keeps the log lines of a test program in memory, in the order they were
// written, so that a test can wait for a line and compare lines whole. A line
// is kept without its timestamp and newline, as in
// " INFO brindel::walker: Probing target 127.0.0.1:6000". Tests may add their
// own entries (what a fake peer received) to see them in order with the log.
// Formatting and filtering stay the log module's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindel::test {

class LogCapture {
public:
    // Installs the capture as the process's log sink with the filter
    // directives `filter` and returns it; once per process, before tasks log.
    static LogCapture& install(std::string_view filter);
    // The installed capture; the program aborts when none is installed.
    static LogCapture& get();

    // Adds an entry of the test's own after the lines written so far.
    void add(std::string entry);
    // Forgets every entry so far.
    void clear();
    // Every entry, in order.
    std::vector<std::string> lines() const;
    // The entries that the calling thread wrote.
    std::vector<std::string> lines_of_this_thread() const;
    // The entries that contain `needle`, in order.
    std::vector<std::string> matching(std::string_view needle) const;
    // Whether an entry equals `line`.
    bool contains(std::string_view line) const;
    // Waits at most `timeout` for an entry equal to `line`.
    bool wait_for(std::string_view line, std::chrono::milliseconds timeout) const;
    // Waits at most `timeout` until `count` entries contain `needle`.
    bool wait_for_matching(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) const;

private:
    LogCapture() = default;
    // Waits until `found` has been true of `wanted` entries; each entry is looked at once,
    // so that a wait among many lines costs no more than reading them.
    template <class Found>
    bool wait_for_entries(Found found, std::size_t wanted, std::chrono::milliseconds timeout) const;
    struct Entry {
        std::thread::id thread;
        std::string text;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::uint64_t clears_ = 0;  // how often clear() was called, so that waits start over
};

// Installs the capture before the first test of the program runs; for use as
//   const auto* const env = ::testing::AddGlobalTestEnvironment(new CaptureLogs("debug"));
class CaptureLogs : public ::testing::Environment {
public:
    explicit CaptureLogs(std::string filter) : filter_(std::move(filter)) {}
    void SetUp() override { LogCapture::install(filter_); }

private:
    std::string filter_;
};

// A log line as the capture keeps it: the level right-aligned in five columns, the target, the message.
std::string logged(std::string_view level, std::string_view target, std::string_view message);

}  // namespace brindel::test
