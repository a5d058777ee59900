// The bounded line queue and its writer thread.
#include "log/log_sink.hpp"

#include <new>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace brindel::log {
namespace {

// Layout of the queue: records one after the other, each an 8-byte header
// (length << 32 | flags) followed by the line, padded to 8 bytes. A record
// never wraps around the end: a producer that would wrap first fills the
// rest of the buffer with a padding record. A header becomes visible, with
// its line behind it, only when its producer commits it; freed memory is
// zeroed, so that a header not yet committed reads as zero.
constexpr std::uint64_t committed = 1;
constexpr std::uint64_t padding = 2;
constexpr std::size_t header_size = 8;
constexpr std::size_t min_capacity = 4096;
constexpr std::size_t max_capacity = std::size_t{1} << 31;  // lengths fit in the header's 32 bits

// At most this many lines and, unless one line is longer, this many bytes go
// out with one write: a pipe keeps a write of up to PIPE_BUF bytes together,
// so lines stay whole even when standard error and output share one pipe.
constexpr std::size_t batch_lines = 64;
constexpr std::size_t batch_bytes = PIPE_BUF;

constexpr std::uint64_t record_size(std::size_t line) { return header_size + ((line + 7) & ~std::uint64_t{7}); }

void write_all(int fd, iovec* iov, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor shared with someone else: wait until it takes more.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return;  // nowhere left to report it: the batch is lost
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
}

}  // namespace

LineQueue::LineQueue(std::size_t capacity, Writer write, DropLine drop_line)
    : capacity_(std::bit_ceil(std::clamp(capacity, min_capacity, max_capacity))),
      words_(static_cast<std::uint64_t*>(std::calloc(capacity_ / 8, sizeof(std::uint64_t)))),
      write_(std::move(write)),
      drop_line_(std::move(drop_line)) {
    if (!words_) throw std::bad_alloc();
    thread_ = std::thread([this] {
        // A writer takes no signal, whichever thread started it: the run's
        // handlers belong to other threads, and one taken in the futex wait
        // below would wait there under the thread sanitizer.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        run();
    });
}

LineQueue::~LineQueue() {
    stopping_.store(true, std::memory_order_seq_cst);
    bell_.fetch_add(1, std::memory_order_seq_cst);
    bell_.notify_one();
    thread_.join();
}

// Reserving is one compare-and-swap on head_; the line is copied into the
// reserved bytes without any lock and committed by storing its header. The
// writer thread is woken only when it has said that it sleeps.
bool LineQueue::push(std::string_view line) {
    const std::uint64_t size = record_size(line.size());
    const std::uint64_t mask = capacity_ - 1;
    std::uint64_t pos = head_.load(std::memory_order_relaxed);
    std::uint64_t pad = 0;
    bool fits = size <= capacity_;
    while (fits) {
        const std::uint64_t offset = pos & mask;
        pad = offset + size > capacity_ ? capacity_ - offset : 0;
        if (pos + pad + size - tail_.load(std::memory_order_acquire) > capacity_) {
            fits = false;
            break;
        }
        if (head_.compare_exchange_weak(pos, pos + pad + size, std::memory_order_seq_cst,
                                        std::memory_order_relaxed))
            break;
    }
    if (fits) {
        char* bytes = reinterpret_cast<char*>(words_.get());
        if (pad != 0)
            std::atomic_ref<std::uint64_t>(words_[(pos & mask) / 8])
                .store(pad << 32 | padding | committed, std::memory_order_release);
        const std::uint64_t at = (pos + pad) & mask;
        std::memcpy(bytes + at + header_size, line.data(), line.size());
        std::atomic_ref<std::uint64_t>(words_[at / 8])
            .store(static_cast<std::uint64_t>(line.size()) << 32 | committed, std::memory_order_release);
    } else {
        dropped_unreported_.fetch_add(1, std::memory_order_relaxed);
        dropped_total_.fetch_add(1, std::memory_order_relaxed);
    }
    if (idle_.load(std::memory_order_seq_cst)) {
        bell_.fetch_add(1, std::memory_order_seq_cst);
        bell_.notify_one();
    }
    return fits;
}

bool LineQueue::flush(std::chrono::milliseconds timeout) {
    const std::uint64_t target = head_.load(std::memory_order_seq_cst);
    std::unique_lock lock(progress_mutex_);
    return progress_.wait_for(lock, timeout, [&] {
        return tail_.load(std::memory_order_acquire) >= target && !pending_drops();
    });
}

void LineQueue::release(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t mask = capacity_ - 1;
    char* bytes = reinterpret_cast<char*>(words_.get());
    // [from, to) is at most the whole buffer and may wrap once.
    const std::uint64_t begin = from & mask;
    const std::uint64_t length = to - from;
    const std::uint64_t first = std::min<std::uint64_t>(length, capacity_ - begin);
    std::memset(bytes + begin, 0, first);
    std::memset(bytes, 0, length - first);
    tail_.store(to, std::memory_order_release);
    { const std::lock_guard lock(progress_mutex_); }
    progress_.notify_all();
}

void LineQueue::run() {
    const std::uint64_t mask = capacity_ - 1;
    const char* bytes = reinterpret_cast<const char*>(words_.get());
    std::vector<std::string_view> batch;
    batch.reserve(batch_lines);
    std::uint64_t pos = 0;
    unsigned waits = 0;
    for (;;) {
        const std::uint64_t start = pos;
        std::size_t batched = 0;
        batch.clear();
        // At most one lap: in a full buffer the slot after the last record is
        // this batch's own first one, not yet released.
        while (batch.size() < batch_lines && pos - start < capacity_) {
            const std::uint64_t header =
                std::atomic_ref<std::uint64_t>(words_[(pos & mask) / 8]).load(std::memory_order_acquire);
            if ((header & committed) == 0) break;
            const std::uint64_t length = header >> 32;
            if ((header & padding) != 0) {
                pos += length;
                continue;
            }
            if (!batch.empty() && batched + length > batch_bytes) break;
            batch.emplace_back(bytes + (pos & mask) + header_size, length);
            batched += length;
            pos += record_size(length);
        }
        if (pos != start) {
            if (!batch.empty()) write_(batch);
            release(start, pos);
            waits = 0;
            continue;
        }
        if (head_.load(std::memory_order_seq_cst) != pos) {
            // Reserved but not committed yet: its producer is copying the line.
            if (++waits < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            continue;
        }
        // Drained: now is the time to say how many lines did not fit.
        if (const std::uint64_t dropped = dropped_unreported_.load(std::memory_order_acquire); dropped != 0) {
            const std::string line = drop_line_(dropped);
            const std::string_view view(line);
            write_(std::span<const std::string_view>(&view, 1));
            dropped_unreported_.fetch_sub(dropped, std::memory_order_acq_rel);
            { const std::lock_guard lock(progress_mutex_); }
            progress_.notify_all();
            continue;
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        // Say that this thread sleeps before looking once more, so that a
        // producer either sees it sleeping and rings, or its line is seen here.
        idle_.store(true, std::memory_order_seq_cst);
        const std::uint32_t bell = bell_.load(std::memory_order_seq_cst);
        if (head_.load(std::memory_order_seq_cst) == pos && !pending_drops() &&
            !stopping_.load(std::memory_order_seq_cst))
            bell_.wait(bell, std::memory_order_seq_cst);
        idle_.store(false, std::memory_order_relaxed);
    }
}

LineQueue::Writer fd_writer(int fd) {
    return [fd](std::span<const std::string_view> lines) {
        std::array<iovec, batch_lines> iov{};
        while (!lines.empty()) {
            const std::size_t n = std::min(lines.size(), iov.size());
            for (std::size_t i = 0; i < n; ++i) iov[i] = {const_cast<char*>(lines[i].data()), lines[i].size()};
            write_all(fd, iov.data(), static_cast<int>(n));
            lines = lines.subspan(n);
        }
    };
}

}  // namespace brindel::log
