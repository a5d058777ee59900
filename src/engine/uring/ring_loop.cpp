#include "engine/uring/ring_loop.hpp"

#include "bouncer/repeat_guard.hpp"
#include "engine/held_replies.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.hpp"

namespace brindel::ring {

namespace {

// Submission entries per ring; a pass that queues more submits on the way.
constexpr unsigned ring_entries = 512;
// Completion entries per ring: multishot receives may post many per pass, and
// the kernel keeps what does not fit until there is room, so this only needs
// to cover an ordinary pass.
constexpr unsigned completion_entries = 2048;
// Completions taken from the ring at a time.
constexpr unsigned completion_batch = 256;

// The operation tags of the loop's own wakeup read (its record pointer is null).
constexpr unsigned wakeup_op = 1;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

__kernel_timespec timespec_of(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    __kernel_timespec ts{};
    ts.tv_sec = ns / 1'000'000'000;
    ts.tv_nsec = ns % 1'000'000'000;
    return ts;
}

}  // namespace

msghdr receive_layout(std::size_t name_room, std::size_t control_room) {
    msghdr m{};
    m.msg_namelen = static_cast<socklen_t>(name_room);
    m.msg_controllen = control_room;
    return m;
}

BufferGroup::BufferGroup(io_uring& ring, std::uint16_t id, std::size_t slot_size, std::size_t reserve, unsigned count)
    : ring_(ring), id_(id), slot_size_(slot_size), reserve_(reserve), count_(count), free_(count) {
    // Both areas are mapped rather than allocated, so that their pages become
    // resident only once the kernel or the loop touches them.
    buffers_bytes_ = sizeof(io_uring_buf) * count;
    void* ring_memory = ::mmap(nullptr, buffers_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memory_bytes_ = slot_size * count;
    void* slots = ::mmap(nullptr, memory_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring_memory == MAP_FAILED || slots == MAP_FAILED) {
        throw std::system_error(errno, std::system_category(), "cannot map receive buffers");
    }
    buffers_ = static_cast<io_uring_buf_ring*>(ring_memory);
    memory_ = static_cast<unsigned char*>(slots);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(buffers_);
    reg.ring_entries = count;
    reg.bgid = id;
    if (const int r = io_uring_register_buf_ring(&ring_, &reg, 0); r < 0) {
        throw std::system_error(-r, std::system_category(), "cannot register receive buffers");
    }
    io_uring_buf_ring_init(buffers_);
    const int mask = io_uring_buf_ring_mask(count);
    for (unsigned i = 0; i < count; ++i) {
        io_uring_buf_ring_add(buffers_, data(static_cast<std::uint16_t>(i)), static_cast<unsigned>(slot_size - reserve),
                              static_cast<unsigned short>(i), mask, static_cast<int>(i));
    }
    io_uring_buf_ring_advance(buffers_, static_cast<int>(count));
}

BufferGroup::~BufferGroup() {
    io_uring_unregister_buf_ring(&ring_, id_);
    ::munmap(buffers_, buffers_bytes_);
    ::munmap(memory_, memory_bytes_);
}

void BufferGroup::recycle(std::uint16_t bid) {
    io_uring_buf_ring_add(buffers_, data(bid), static_cast<unsigned>(slot_size_ - reserve_), bid,
                          io_uring_buf_ring_mask(count_), 0);
    io_uring_buf_ring_advance(buffers_, 1);
    ++free_;
}

Result<std::unique_ptr<RingLoop>> RingLoop::create(unsigned buffers) {
    std::unique_ptr<RingLoop> loop(new RingLoop());
    // The thread that makes the ring is the only one that submits to it, so
    // the kernel may leave completion work until that thread asks for
    // completions, and do it in one batch; kernels before 6.1 refuse those
    // flags, and get the ring without them.
    constexpr unsigned base_flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
    io_uring_params params{};
    params.flags = base_flags | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    params.cq_entries = completion_entries;
    int r = io_uring_queue_init_params(ring_entries, &loop->ring_, &params);
    if (r == -EINVAL) {
        params = io_uring_params{};
        params.flags = base_flags;
        params.cq_entries = completion_entries;
        r = io_uring_queue_init_params(ring_entries, &loop->ring_, &params);
    }
    if (r < 0) {
        return Result<std::unique_ptr<RingLoop>>::failure("io_uring_setup failed: " + system_text(-r),
                                                          std::error_code(-r, std::system_category()));
    }
    loop->ring_ready_ = true;
    loop->wakeup_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (loop->wakeup_fd_ < 0) {
        const int e = errno;
        return Result<std::unique_ptr<RingLoop>>::failure("eventfd failed: " + system_text(e),
                                                          std::error_code(e, std::system_category()));
    }
    loop->arm_wakeup();
    // Both shapes are made now, while a failure can still send the process to
    // epoll; their memory is mapped, and becomes resident only as it is used.
    try {
        for (const BufferShape& shape : {session_buffers, port_buffers}) {
            loop->groups_.push_back(std::make_unique<BufferGroup>(
                loop->ring_, static_cast<std::uint16_t>(loop->groups_.size()), shape.slot_size, shape.reserve, buffers));
        }
    } catch (const std::system_error& e) {
        return Result<std::unique_ptr<RingLoop>>::failure(std::string(e.what()), e.code());
    }
    return loop;
}

HeldReplies& RingLoop::held_replies(std::size_t capacity) {
    if (!held_) held_ = std::make_unique<HeldReplies>(deadlines_, capacity);
    return *held_;
}

RepeatGuard& RingLoop::repeat_guard() {
    if (!repeats_) repeats_ = std::make_unique<RepeatGuard>();
    return *repeats_;
}

RingLoop::~RingLoop() {
    groups_.clear();
    if (ring_ready_) io_uring_queue_exit(&ring_);
    if (wakeup_fd_ >= 0) ::close(wakeup_fd_);
}

io_uring_sqe& RingLoop::sqe() {
    for (;;) {
        if (io_uring_sqe* e = io_uring_get_sqe(&ring_)) return *e;
        // A full queue goes to the kernel now; its completions wait for the pass.
        io_uring_submit(&ring_);
    }
}

void RingLoop::receive(int fd, const msghdr& layout, const BufferGroup& buffers, std::uint64_t data) {
    io_uring_sqe& e = sqe();
    io_uring_prep_recvmsg_multishot(&e, fd, const_cast<msghdr*>(&layout), 0);
    e.flags |= IOSQE_BUFFER_SELECT;
    e.buf_group = buffers.id();
    io_uring_sqe_set_data64(&e, data);
}

void RingLoop::cancel(std::uint64_t target, std::uint64_t data) {
    io_uring_sqe& e = sqe();
    io_uring_prep_cancel64(&e, target, 0);
    io_uring_sqe_set_data64(&e, data);
}

void RingLoop::starved(StarvedLink& link) {
    if (link.queued) return;
    link.queued = true;
    link.next = starved_;
    starved_ = &link;
}

void RingLoop::unstarve(StarvedLink& link) {
    if (!link.queued) return;
    for (StarvedLink** p = &starved_; *p != nullptr; p = &(*p)->next) {
        if (*p == &link) {
            *p = link.next;
            break;
        }
    }
    link.queued = false;
    link.next = nullptr;
}

void RingLoop::post(std::function<void()> command) {
    // The loop takes every queued command when it wakes, so only the first
    // of a row of commands needs to wake it.
    if (!commands_.push(std::move(command))) return;
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write would only
    // delay the command until the loop wakes for something else.
    [[maybe_unused]] const auto written = ::write(wakeup_fd_, &one, sizeof one);
}

void RingLoop::stop() {
    stopping_.store(true);
    post([] {});
}

void RingLoop::arm_wakeup() {
    io_uring_sqe& e = sqe();
    io_uring_prep_read(&e, wakeup_fd_, &wakeup_value_, sizeof wakeup_value_, 0);
    io_uring_sqe_set_data64(&e, user_data(nullptr, wakeup_op));
}

void RingLoop::wake_starved() {
    // Woken records arm their receives again; one that finds no buffer yet
    // queues itself anew for the next pass.
    StarvedLink* list = starved_;
    starved_ = nullptr;
    while (list != nullptr) {
        StarvedLink* next = list->next;
        list->queued = false;
        list->next = nullptr;
        list->owner->on_buffers();
        list = next;
    }
}

void RingLoop::run() {
    io_uring_cqe* batch[completion_batch];
    while (!stopping_.load(std::memory_order_relaxed)) {
        const Clock::time_point next = deadlines_.next();
        io_uring_cqe* first = nullptr;
        if (next == Clock::time_point::max()) {
            io_uring_submit_and_wait(&ring_, 1);
        } else {
            const Clock::time_point now = Clock::now();
            if (next > now) {
                __kernel_timespec ts = timespec_of(next - now);
                io_uring_submit_and_wait_timeout(&ring_, &first, 1, &ts, nullptr);
            } else {
                io_uring_submit(&ring_);
            }
        }
        for (;;) {
            const unsigned n = io_uring_peek_batch_cqe(&ring_, batch, completion_batch);
            if (n == 0) break;
            for (unsigned i = 0; i < n; ++i) {
                const io_uring_cqe& cqe = *batch[i];
                const std::uint64_t data = cqe.user_data;
                const unsigned op = static_cast<unsigned>(data & 7u);
                auto* record = reinterpret_cast<Record*>(static_cast<std::uintptr_t>(data & 0x0000'ffff'ffff'fff8ull));
                if (record == nullptr) {
                    if (op == wakeup_op) {
                        arm_wakeup();
                        commands_.run_all();
                    }
                    continue;
                }
                record->on_completion(op, static_cast<std::uint16_t>(data >> 48), cqe);
            }
            io_uring_cq_advance(&ring_, n);
        }
        const Clock::time_point now = Clock::now();
        deadlines_.expire(now);
        if (starved_ != nullptr) wake_starved();
    }
}

unsigned buffers_per_loop(std::size_t loops) {
    constexpr std::size_t per_process = 4096;
    constexpr std::size_t least = 256;
    constexpr std::size_t most = 1024;
    const std::size_t share = per_process / (loops == 0 ? 1 : loops);
    return static_cast<unsigned>(std::bit_floor(std::clamp(share, least, most)));
}

}  // namespace brindel::ring
