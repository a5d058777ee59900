#include "report/report_lines.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace brindel {

namespace {

// Room for some ten thousand report lines: a reader may pause for a while.
constexpr std::size_t queue_bytes = 1024 * 1024;

bool write_line(int fd, std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

ReportLines::ReportLines(int fd) : fd_(fd) {
    try {
        // The queue's own report of dropped lines would go to standard
        // output among the report lines; drops are counted here instead.
        queue_ = std::make_unique<log::LineQueue>(
            queue_bytes, [this](std::span<const std::string_view> lines) { write_batch(lines); },
            [](std::uint64_t) { return std::string(); });
    } catch (const std::system_error&) {
        queue_.reset();
    }
}

ReportLines& ReportLines::standard_output() {
    static ReportLines* const lines = new ReportLines(STDOUT_FILENO);
    return *lines;
}

// Each line is written with a write of its own, so that lines never
// interleave with anything else written to the descriptor.
void ReportLines::write_batch(std::span<const std::string_view> lines) {
    for (const std::string_view line : lines) {
        if (line.empty() || failure() != 0) continue;
        if (!write_line(fd_, line)) {
            failed(errno);
            continue;
        }
        written_.fetch_add(1, std::memory_order_release);
    }
}

void ReportLines::failed(int error) {
    int none = 0;
    if (!failure_.compare_exchange_strong(none, error == 0 ? EIO : error, std::memory_order_acq_rel)) return;
    std::function<void(int)> told;
    {
        std::lock_guard lock(told_mutex_);
        if (told_done_ || !told_) return;
        told_done_ = true;
        told = told_;
    }
    told(failure());
}

bool ReportLines::write(std::string_view line) {
    if (failure() != 0) {
        queued_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    queued_.fetch_add(1, std::memory_order_relaxed);
    if (queue_) {
        queue_->push(line);
    } else if (write_line(fd_, line)) {
        written_.fetch_add(1, std::memory_order_release);
    } else {
        failed(errno);
    }
    return failure() == 0;
}

void ReportLines::on_failure(std::function<void(int)> told) {
    std::unique_lock lock(told_mutex_);
    told_ = std::move(told);
    told_done_ = false;
    if (failure() != 0 && told_) {
        told_done_ = true;
        auto now = told_;
        lock.unlock();
        now(failure());
    }
}

std::uint64_t ReportLines::settle(std::chrono::milliseconds timeout) {
    if (queue_) queue_->flush(timeout);
    const std::uint64_t queued = queued_.load(std::memory_order_relaxed);
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    if (queued <= written) return 0;
    settled_short_.store(true, std::memory_order_release);
    return queued - written;
}

}  // namespace brindel
