#pragma once
// Where finished log lines go: a bounded queue of whole lines that a thread of
// its own writes out, so that a slow or stuck standard error never holds up
// the thread that logs. A line that does not fit is dropped and counted, and
// the count is written once the queue has drained. What a line says is
// log_format's business; which lines exist, log_filter's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace brindel::log {

// A bounded multi-producer queue of whole lines and the one thread that writes them.
class LineQueue {
public:
    // Writes a batch of whole lines, in order; runs on the queue's thread and may block.
    using Writer = std::function<void(std::span<const std::string_view> lines)>;
    // The line (newline included) that reports how many lines were dropped.
    using DropLine = std::function<std::string(std::uint64_t dropped)>;

    // Starts the writer thread; `capacity` bytes (rounded up to a power of two,
    // at least 4 KiB) hold the queued lines and eight bytes of bookkeeping each.
    LineQueue(std::size_t capacity, Writer write, DropLine drop_line);
    // Writes what is queued, then stops the thread: the writer must come back.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Copies `line` into the queue without waiting for anything; false when
    // it does not fit (the line is then dropped and counted).
    bool push(std::string_view line);

    // Waits at most `timeout` until every line pushed before the call has been
    // written and the drops have been reported; true if that happened in time.
    bool flush(std::chrono::milliseconds timeout);

    // Lines dropped since the start.
    std::uint64_t dropped() const { return dropped_total_.load(std::memory_order_relaxed); }

private:
    void run();
    void release(std::uint64_t from, std::uint64_t to);
    bool pending_drops() const { return dropped_unreported_.load(std::memory_order_acquire) != 0; }

    std::size_t capacity_;
    // Zeroed by calloc, which leaves a large block's pages untouched (and so
    // not resident) until lines reach them.
    struct FreeWords {
        void operator()(std::uint64_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint64_t[], FreeWords> words_;
    Writer write_;
    DropLine drop_line_;

    // Producers reserve at head_; the writer frees up to tail_. Both only grow.
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::atomic<std::uint64_t> dropped_unreported_{0};
    std::atomic<std::uint64_t> dropped_total_{0};
    // The writer sleeps on bell_ once it has found the queue empty and said so in idle_.
    alignas(64) std::atomic<bool> idle_{false};
    std::atomic<std::uint32_t> bell_{0};
    std::atomic<bool> stopping_{false};

    // Progress for flush(): taken by the writer only to wake a waiting flush.
    std::mutex progress_mutex_;
    std::condition_variable progress_;

    std::thread thread_;
};

// A writer for LineQueue that writes batches to `fd` with one writev each,
// retrying after partial writes and interruptions; on any other error the batch is lost.
LineQueue::Writer fd_writer(int fd);

}  // namespace brindel::log
