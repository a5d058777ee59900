#pragma once
// The io_uring engine's event loop: one ring per worker thread, and the
// thread that drives it. Records (walker sessions, bouncer ports) queue their
// operations on the ring and are called back with each completion; each pass
// of the loop submits everything queued since the last one and waits in the
// same system call, with the earliest deadline of the loop's deadline lists
// as the wait's timeout. Received datagrams land in buffers the loop provides
// to the kernel (one group per buffer size), so a record holds no receive
// buffer of its own. Other threads reach a loop only through post(), which
// goes through a small locked queue and an eventfd that the ring reads; the
// datagram path never touches them. What the records do is their own business
// (ring_session.cpp, ring_port.cpp); the engine that owns the loops is
// ring_engine.hpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <liburing.h>

#include "engine/command_queue.hpp"
#include "runtime/deadline_list.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace brindel {
class HeldReplies;
class RepeatGuard;
}

namespace brindel::ring {

// Something with operations in flight on a ring: told of each completion,
// and of its deadline when that passes.
class Record : public DeadlineWaiter {
public:
    // `op` is the tag the operation was queued with, `extra` its 16 bits of
    // extra data (see user_data).
    virtual void on_completion(unsigned op, std::uint16_t extra, const io_uring_cqe& cqe) = 0;
    // The record's deadline link has expired (and left its list).
    void on_deadline() override {}
    // The loop has buffers again after the record was starved of them.
    virtual void on_buffers() {}

protected:
    ~Record() = default;
};

// The user data of an operation: the record, a tag of 3 bits and 16 bits of
// extra data (a buffer id), which come back with its completions.
inline std::uint64_t user_data(Record* record, unsigned op, std::uint16_t extra = 0) {
    return (std::uint64_t{extra} << 48) | reinterpret_cast<std::uintptr_t>(record) | (op & 7u);
}

// The operation tags of the records' sends, multishot receives and the
// cancels of those receives.
inline constexpr unsigned op_send = 1;
inline constexpr unsigned op_receive = 2;
inline constexpr unsigned op_cancel = 3;

// The layout of a multishot receive into provided buffers: the room that
// each buffer keeps for the sender's address and for control data; the
// kernel reads nothing else from it. A record keeps one for all its receives.
msghdr receive_layout(std::size_t name_room, std::size_t control_room);

// The deadline lists of the loops are the project's own.
using brindel::DeadlineLink;
using brindel::DeadlineList;

// Buffers of one size that the kernel fills with received datagrams: a
// provided-buffer ring of a fixed number of slots. A slot's first
// `reserve` bytes are the taker's own (the kernel writes after them), for
// what must stay next to the datagram while it is answered.
class BufferGroup {
public:
    BufferGroup(io_uring& ring, std::uint16_t id, std::size_t slot_size, std::size_t reserve, unsigned count);
    ~BufferGroup();
    BufferGroup(const BufferGroup&) = delete;
    BufferGroup& operator=(const BufferGroup&) = delete;

    std::uint16_t id() const { return id_; }
    // The slot of buffer `bid`, from its reserved start.
    unsigned char* slot(std::uint16_t bid) const { return memory_ + std::size_t{bid} * slot_size_; }
    // Where the kernel wrote into buffer `bid`.
    unsigned char* data(std::uint16_t bid) const { return slot(bid) + reserve_; }
    // Gives buffer `bid` back to the kernel.
    void recycle(std::uint16_t bid);
    // The buffer a completion took, and that the group now lends out one fewer.
    void taken() { --free_; }
    // Buffers the kernel may still fill.
    unsigned free() const { return free_; }
    unsigned count() const { return count_; }

private:
    io_uring& ring_;
    std::uint16_t id_;
    std::size_t slot_size_;
    std::size_t reserve_;
    unsigned count_;
    unsigned free_;
    io_uring_buf_ring* buffers_ = nullptr;
    std::size_t buffers_bytes_ = 0;
    unsigned char* memory_ = nullptr;
    std::size_t memory_bytes_ = 0;
};

// The two kinds of receive buffers that records take: a session's, and a
// port's, whose first bytes keep its reply's header next to the datagram.
struct BufferShape {
    std::size_t slot_size;
    std::size_t reserve;
};
inline constexpr BufferShape session_buffers{128, 0};
inline constexpr BufferShape port_buffers{256, 80};

// A starved record's place in the loop's list of those that wait for buffers.
struct StarvedLink {
    explicit StarvedLink(Record& r) : owner(&r) {}
    Record* owner;
    StarvedLink* next = nullptr;
    bool queued = false;
};

// One ring and the thread that drives it.
class RingLoop {
public:
    // Sets up the ring and its receive buffers, `buffers` of each shape; fails
    // with the system's reason (a ring, or buffers beyond the memory limits).
    static Result<std::unique_ptr<RingLoop>> create(unsigned buffers);
    ~RingLoop();
    RingLoop(const RingLoop&) = delete;
    RingLoop& operator=(const RingLoop&) = delete;


    // A free submission entry, queued with the loop's next pass (on the loop's thread only).
    io_uring_sqe& sqe();
    // Queues a multishot receive on `fd` into `buffers`, laid out as `layout`
    // (which must stay put), completing with `data`.
    void receive(int fd, const msghdr& layout, const BufferGroup& buffers, std::uint64_t data);
    // Queues the cancel of the operation queued with `target`, completing with `data`.
    void cancel(std::uint64_t target, std::uint64_t data);
    // The loop's deadline lists (loop's thread only).
    LoopDeadlines& deadlines() { return deadlines_; }
    // The replies the loop's ports hold, made with room for `capacity` when
    // the first port asks (loop's thread only).
    HeldReplies& held_replies(std::size_t capacity);
    // The table of the requests the loop's ports answered last, made when
    // the first port asks (loop's thread only).
    RepeatGuard& repeat_guard();
    // The loop's buffers of `shape` (loop's thread only).
    BufferGroup& buffers(const BufferShape& shape) {
        return shape.reserve == port_buffers.reserve ? *groups_[1] : *groups_[0];
    }
    // Puts `link`'s record in the list of those woken once buffers are free again.
    void starved(StarvedLink& link);
    // Takes `link` out of that list, if it is in it (for a record that goes).
    void unstarve(StarvedLink& link);

    // Runs `command` on the loop's thread (any thread; not for the datagram path).
    void post(std::function<void()> command);

    // Drives the ring until stop() (the thread body).
    void run();
    // Makes run() return after its present pass (any thread).
    void stop();

private:
    RingLoop() = default;
    void arm_wakeup();
    void wake_starved();

    std::atomic<bool> stopping_{false};
    io_uring ring_{};
    bool ring_ready_ = false;
    int wakeup_fd_ = -1;
    std::uint64_t wakeup_value_ = 0;
    LoopDeadlines deadlines_;
    std::unique_ptr<HeldReplies> held_;
    std::unique_ptr<RepeatGuard> repeats_;
    std::vector<std::unique_ptr<BufferGroup>> groups_;
    StarvedLink* starved_ = nullptr;
    CommandQueue commands_;
};

// How many receive buffers each of `loops` loops provides: a share of what a
// whole process keeps, within limits, so that many loops do not multiply a
// process's receive memory, and one loop still has enough.
unsigned buffers_per_loop(std::size_t loops);

}  // namespace brindel::ring
