#include "deadline_queue.hpp"

#include <memory>
#include <vector>

namespace brindel {

DeadlineQueue::Entry::~Entry() {
    if (queue_ != nullptr) queue_->remove(*this);
}

namespace {

struct LoopQueue {
    Clock::duration wait;
    bool interruptible;
    std::unique_ptr<DeadlineQueue> queue;
};

// A worker thread runs exactly one loop, so the queues of a thread are those
// of its loop. A run uses one or two wait lengths, so a short list will do.
std::vector<LoopQueue>& queues_of_this_thread() {
    thread_local std::vector<LoopQueue> queues;
    return queues;
}

}  // namespace

DeadlineQueue& DeadlineQueue::of_this_loop(const boost::asio::any_io_executor& executor, Clock::duration wait,
                                           bool interruptible) {
    auto& queues = queues_of_this_thread();
    for (LoopQueue& q : queues) {
        if (q.wait == wait && q.interruptible == interruptible) return *q.queue;
    }
    queues.push_back({wait, interruptible, std::make_unique<DeadlineQueue>(executor)});
    return *queues.back().queue;
}

void DeadlineQueue::end_interruptible_on_this_loop() {
    for (LoopQueue& q : queues_of_this_thread()) {
        if (q.interruptible) q.queue->expire(Clock::time_point::max());
    }
}

// Deadlines nearly always come in order, so the place of a new one is found
// from the back, mostly at once. Pauses of paced sessions can come a little
// out of order (a session whose reply came sooner pauses sooner), and then
// the entry goes in before the later ones; a new front re-arms the timer.
void DeadlineQueue::push(Entry& entry, Clock::time_point deadline) {
    remove(entry);
    entry.deadline_ = deadline;
    entry.expired_ = false;
    entry.queue_ = this;
    Entry* after = tail_;
    while (after != nullptr && after->deadline_ > deadline) after = after->prev_;
    entry.prev_ = after;
    entry.next_ = after != nullptr ? after->next_ : head_;
    (entry.next_ != nullptr ? entry.next_->prev_ : tail_) = &entry;
    (after != nullptr ? after->next_ : head_) = &entry;
    if (!armed_ || head_ == &entry) arm();
}

void DeadlineQueue::remove(Entry& entry) {
    if (entry.queue_ != this) return;
    (entry.prev_ != nullptr ? entry.prev_->next_ : head_) = entry.next_;
    (entry.next_ != nullptr ? entry.next_->prev_ : tail_) = entry.prev_;
    entry.prev_ = entry.next_ = nullptr;
    entry.queue_ = nullptr;
}

// The timer waits for the front as it was when armed; entries settled in the
// meantime only make it fire early, and it then waits for the new front.
void DeadlineQueue::arm() {
    armed_ = true;
    timer_.expires_at(head_->deadline_);
    timer_.async_wait([this](const boost::system::error_code& error) {
        // A wait is cancelled by the queue's destruction, or by a re-arm for an
        // earlier front, whose wait takes over.
        if (error) return;
        armed_ = false;
        expire(Clock::now());
    });
}

void DeadlineQueue::expire(Clock::time_point now) {
    while (head_ != nullptr && head_->deadline_ <= now) {
        Entry& due = *head_;
        remove(due);
        due.expired_ = true;
        boost::system::error_code ignored;
        due.socket_->cancel(ignored);
    }
    if (head_ != nullptr) arm();
}

}  // namespace brindel
