#include "deadline_queue.hpp"

#include <memory>
#include <vector>

namespace brindel {

DeadlineQueue::Entry::~Entry() {
    if (link_.list != nullptr) link_.list->remove(link_);
}

void DeadlineQueue::Entry::on_deadline() {
    expired_ = true;
    boost::system::error_code ignored;
    socket_->cancel(ignored);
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

// Pauses of paced sessions can come a little out of order (a session whose
// reply came sooner pauses sooner); a new front re-arms the timer.
void DeadlineQueue::push(Entry& entry, Clock::time_point deadline) {
    entry.expired_ = false;
    list_.push(entry.link_, deadline);
    if (!armed_ || list_.first(entry.link_)) arm();
}

void DeadlineQueue::remove(Entry& entry) { list_.remove(entry.link_); }

// The timer waits for the front as it was when armed; entries settled in the
// meantime only make it fire early, and it then waits for the new front.
void DeadlineQueue::arm() {
    armed_ = true;
    timer_.expires_at(list_.front());
    timer_.async_wait([this](const boost::system::error_code& error) {
        // A wait is cancelled by the queue's destruction, or by a re-arm for an
        // earlier front, whose wait takes over.
        if (error) return;
        armed_ = false;
        expire(Clock::now());
    });
}

void DeadlineQueue::expire(Clock::time_point now) {
    list_.expire(now);
    if (!list_.empty()) arm();
}

}  // namespace brindel
