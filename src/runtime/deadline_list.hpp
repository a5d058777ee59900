#pragma once
// Deadlines of one wait length, kept in deadline order. A loop starts its
// waits one after another, so a new deadline nearly always goes in at the
// back at once, and settling a wait is an unlink. The list only tells each
// waiter when its deadline has passed. LoopDeadlines is the set of lists of
// one engine loop, whose earliest deadline is the loop's wait timeout, so the
// lists are the loop's only timer; a waiter with deadlines of many lengths
// keeps them itself and has one link in a list of its own for the earliest
// (the held replies). Waiting is the loop's (epoll_loop.hpp, ring_loop.hpp).

#include <chrono>
#include <memory>
#include <vector>

namespace brindel {

using Clock = std::chrono::steady_clock;

// Something with a deadline in a DeadlineList.
class DeadlineWaiter {
public:
    // The waiter's deadline has passed; its link has left the list already.
    virtual void on_deadline() = 0;

protected:
    ~DeadlineWaiter() = default;
};

class DeadlineList;

// A waiter's place in a deadline list; a waiter is in at most one list at a time.
struct DeadlineLink {
    explicit DeadlineLink(DeadlineWaiter& w) : owner(&w) {}
    DeadlineWaiter* owner;
    DeadlineLink* prev = nullptr;
    DeadlineLink* next = nullptr;
    DeadlineList* list = nullptr;  // set while queued
    Clock::time_point at{};
};

class DeadlineList {
public:
    explicit DeadlineList(Clock::duration wait = {}, bool interruptible = false)
        : wait_(wait), interruptible_(interruptible) {}
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

    // The wait length of the list, and whether its waits may be cut short.
    Clock::duration wait() const { return wait_; }
    bool interruptible() const { return interruptible_; }
    bool empty() const { return head_ == nullptr; }
    // The earliest deadline (the list must not be empty).
    Clock::time_point front() const { return head_->at; }
    // Whether `link` holds the earliest deadline.
    bool first(const DeadlineLink& link) const { return head_ == &link; }

    // Queues `link` at `at` (taking it out of any list it is in).
    void push(DeadlineLink& link, Clock::time_point at);
    // Takes `link` out of this list, if it is in it.
    void remove(DeadlineLink& link);
    // Tells every waiter whose deadline is at or before `now`, in deadline order.
    void expire(Clock::time_point now);

private:
    Clock::duration wait_;
    bool interruptible_;
    DeadlineLink* head_ = nullptr;
    DeadlineLink* tail_ = nullptr;
};

// The deadline lists of one loop, one per wait length (and interruptibility),
// made on first use; used on the loop's thread only.
class LoopDeadlines {
public:
    // The list for waits of length `wait`; an interruptible list is one whose
    // waits end_interruptible may cut short.
    DeadlineList& list(Clock::duration wait, bool interruptible = false);
    // A list of its own, that list() never hands out, for a waiter whose
    // deadlines follow no one wait length (the earliest of a heap it keeps).
    DeadlineList& own_list();
    // Expires every entry of the interruptible lists now.
    void end_interruptible();
    // The earliest deadline of all lists; time_point::max() when none is queued.
    Clock::time_point next() const;
    // Tells every waiter whose deadline is at or before `now`.
    void expire(Clock::time_point now);

private:
    std::vector<std::unique_ptr<DeadlineList>> lists_;
    std::vector<std::unique_ptr<DeadlineList>> own_;
};

}  // namespace brindel
