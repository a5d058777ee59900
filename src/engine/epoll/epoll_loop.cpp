#include "engine/epoll/epoll_loop.hpp"

#include "bouncer/repeat_guard.hpp"
#include "engine/held_replies.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace brindel::epoll {

namespace {

// Readiness events taken from the kernel at a time.
constexpr int event_batch = 256;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

timespec timespec_of(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

}  // namespace

Result<std::unique_ptr<EpollLoop>> EpollLoop::create() {
    std::unique_ptr<EpollLoop> loop(new EpollLoop());
    loop->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll_fd_ < 0) {
        const int e = errno;
        return Result<std::unique_ptr<EpollLoop>>::failure("epoll_create1 failed: " + system_text(e),
                                                           std::error_code(e, std::system_category()));
    }
    loop->wakeup_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (loop->wakeup_fd_ < 0 || ::epoll_ctl(loop->epoll_fd_, EPOLL_CTL_ADD, loop->wakeup_fd_, &event) < 0) {
        const int e = errno;
        return Result<std::unique_ptr<EpollLoop>>::failure("eventfd failed: " + system_text(e),
                                                           std::error_code(e, std::system_category()));
    }
    return loop;
}

HeldReplies& EpollLoop::held_replies(std::size_t capacity) {
    if (!held_) held_ = std::make_unique<HeldReplies>(deadlines_, capacity);
    return *held_;
}

RepeatGuard& EpollLoop::repeat_guard() {
    if (!repeats_) repeats_ = std::make_unique<RepeatGuard>();
    return *repeats_;
}

EpollLoop::~EpollLoop() {
    if (wakeup_fd_ >= 0) ::close(wakeup_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool EpollLoop::watch(int fd, Record& record, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &record;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EpollLoop::rewatch(int fd, Record& record, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &record;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EpollLoop::unwatch(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void EpollLoop::post(std::function<void()> command) {
    // The loop takes every queued command when it wakes, so only the first
    // of a row of commands needs to wake it.
    if (!commands_.push(std::move(command))) return;
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write would only
    // delay the command until the loop wakes for something else.
    [[maybe_unused]] const auto written = ::write(wakeup_fd_, &one, sizeof one);
}

void EpollLoop::stop() {
    stopping_.store(true);
    post([] {});
}

// A record goes only at the end of one of its own callbacks (readiness, its
// deadline, a command), never from another record's, and each socket is
// watched by exactly one record, so an event later in a batch never names a
// record that has gone. Commands run after the batch for the same reason: a
// command may close a record whose event is still in it.
void EpollLoop::run() {
    epoll_event events[event_batch];
    while (!stopping_.load(std::memory_order_relaxed)) {
        const Clock::time_point next = deadlines_.next();
        int n = 0;
        if (next == Clock::time_point::max()) {
            n = ::epoll_wait(epoll_fd_, events, event_batch, -1);
        } else {
            const Clock::time_point now = Clock::now();
            const timespec ts = timespec_of(next > now ? next - now : Clock::duration::zero());
            n = ::epoll_pwait2(epoll_fd_, events, event_batch, &ts, nullptr);
        }
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            auto* record = static_cast<Record*>(events[i].data.ptr);
            if (record == nullptr) {
                woken = true;
                continue;
            }
            record->on_ready(events[i].events);
        }
        if (woken) {
            std::uint64_t value = 0;
            [[maybe_unused]] const auto taken = ::read(wakeup_fd_, &value, sizeof value);
            commands_.run_all();
        }
        deadlines_.expire(Clock::now());
    }
}

}  // namespace brindel::epoll
