#pragma once
// The epoll engine's event loop: one epoll instance per worker thread, and
// the thread that drives it. Records (walker sessions, bouncer ports) watch
// their sockets with it and are called back when one is ready; each pass is
// one epoll_wait whose timeout is the earliest deadline of the loop's
// deadline lists, which are the loop's only timer. Received datagrams are
// read into the loop's one receive area and judged at once, so a record
// holds no receive buffer of its own. Other threads reach a loop only
// through post(), a small locked queue and an eventfd; the datagram path
// never touches them. What the records do is theirs (epoll_session.cpp,
// epoll_port.cpp); the engine that owns the loops is epoll_engine.hpp.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>

#include "engine/command_queue.hpp"
#include "runtime/deadline_list.hpp"
#include "runtime/result.hpp"
#include "wire/extension.hpp"
#include "wire/udp_msg.hpp"

namespace brindel {
class HeldReplies;
class RepeatGuard;
}

namespace brindel::epoll {

// The bytes of a received datagram that are kept: the most that are judged.
inline constexpr std::size_t datagram_room = largest_datagram;

// Something that watches a socket on a loop: told when it is ready.
class Record {
public:
    // `events` are the epoll events the socket is ready for.
    virtual void on_ready(std::uint32_t events) = 0;

protected:
    ~Record() = default;
};

// One epoll instance and the thread that drives it.
class EpollLoop {
public:
    // Sets up the loop; fails with the system's reason.
    static Result<std::unique_ptr<EpollLoop>> create();
    ~EpollLoop();
    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    // Watches `fd` for `events` (level-triggered) on behalf of `record`; false with errno on failure.
    bool watch(int fd, Record& record, std::uint32_t events);
    // Changes the events watched on `fd`.
    bool rewatch(int fd, Record& record, std::uint32_t events);
    // Stops watching `fd` (before it is closed).
    void unwatch(int fd);

    // The loop's deadline lists (loop's thread only).
    LoopDeadlines& deadlines() { return deadlines_; }
    // The replies the loop's ports hold, made with room for `capacity` when
    // the first port asks (loop's thread only).
    HeldReplies& held_replies(std::size_t capacity);
    // The table of the requests the loop's ports answered last, made when
    // the first port asks (loop's thread only).
    RepeatGuard& repeat_guard();

    // The receive that the loop's records share, into one datagram's room
    // (`received`): a record reads into it and is done with it before it
    // returns (loop's thread only).
    InfoReceiver& receiver() { return receiver_; }
    std::span<std::byte, datagram_room> received() { return received_; }

    // Runs `command` on the loop's thread (any thread; not for the datagram path).
    void post(std::function<void()> command);

    // Drives the loop until stop() (the thread body).
    void run();
    // Makes run() return after its present pass (any thread).
    void stop();

private:
    EpollLoop() = default;

    std::atomic<bool> stopping_{false};
    int epoll_fd_ = -1;
    int wakeup_fd_ = -1;
    LoopDeadlines deadlines_;
    std::unique_ptr<HeldReplies> held_;
    std::unique_ptr<RepeatGuard> repeats_;
    CommandQueue commands_;
    alignas(8) std::array<std::byte, datagram_room> received_{};
    InfoReceiver receiver_{received_};
};

}  // namespace brindel::epoll
