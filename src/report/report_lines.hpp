#pragma once
// Where report lines go: a queue that a thread of its own writes to standard
// output, so that a reader that is slow or reads nothing never holds up a
// run, and a bounded wait for the queue at the run's end. A standard output
// that refuses a line is told once, to whoever asked; what a line says is
// output.hpp's business, when one is printed the aggregator's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "log/log_sink.hpp"

namespace brindel {

// How long the end of a run waits for its report lines to be written.
inline constexpr std::chrono::milliseconds report_settle_timeout{2000};

class ReportLines {
public:
    // Writes to `fd`; lines are written directly when no thread can be started for them.
    explicit ReportLines(int fd);
    ReportLines(const ReportLines&) = delete;
    ReportLines& operator=(const ReportLines&) = delete;

    // The process's standard output; never destroyed, since its thread may be
    // stuck in a write that nobody reads.
    static ReportLines& standard_output();

    // Queues one whole line; false once the descriptor has refused a line.
    bool write(std::string_view line);
    // Called once, on the writer's thread, with the errno of the first refused line.
    void on_failure(std::function<void(int error)> told);
    // Waits at most `timeout` for the lines queued so far; the lines not
    // written since the start (refused, dropped or still waiting).
    std::uint64_t settle(std::chrono::milliseconds timeout);
    // The errno of the first refused line; 0 while none was refused.
    int failure() const { return failure_.load(std::memory_order_acquire); }
    // Whether lines were lost: one was refused, or a settle ended with lines
    // not written (a reader that read nothing in time, a full queue).
    bool lost_lines() const { return failure() != 0 || settled_short_.load(std::memory_order_acquire); }

private:
    void write_batch(std::span<const std::string_view> lines);
    void failed(int error);

    int fd_;
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<int> failure_{0};
    std::atomic<bool> settled_short_{false};
    std::mutex told_mutex_;
    std::function<void(int)> told_;
    bool told_done_ = false;
    std::unique_ptr<log::LineQueue> queue_;
};

}  // namespace brindel
