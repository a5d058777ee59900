/*
 * Keeps deadlines in doubly linked lists built from links the waiters supply, sorted so that the
 * earliest is at the head. An event loop asks the whole set for its earliest deadline, sleeps no
 * longer than that, and hands the current time back to have the due waiters told. Nothing here
 * locks.
 */
#include "runtime/deadline_list.hpp"

#include <initializer_list>

namespace brindel {

// Searches from the back and stops at the first deadline not later than `at`, so equal ones keep
// their arrival order: 20 pushed into 10, 20, 30 lands after the old 20.
void DeadlineList::push(DeadlineLink& link, Clock::time_point at) {
    if (link.list != nullptr) link.list->remove(link);
    link.at = at;
    link.list = this;
    DeadlineLink* after = tail_;
    while (after != nullptr && after->at > at) after = after->prev;
    link.prev = after;
    link.next = after != nullptr ? after->next : head_;
    (link.next != nullptr ? link.next->prev : tail_) = &link;
    (after != nullptr ? after->next : head_) = &link;
}

void DeadlineList::remove(DeadlineLink& link) {
    if (link.list != this) return;
    (link.prev != nullptr ? link.prev->next : head_) = link.next;
    (link.next != nullptr ? link.next->prev : tail_) = link.prev;
    link.prev = link.next = nullptr;
    link.list = nullptr;
}

void DeadlineList::expire(Clock::time_point now) {
    // A waiter told of its deadline may queue itself again, here or in another
    // list; a deadline of this list that it sets is later than `now` unless the
    // wait is zero, so the loop ends.
    while (head_ != nullptr && head_->at <= now) {
        DeadlineLink& due = *head_;
        // Unlinked before the call, so that the waiter is free to queue the same link again.
        remove(due);
        due.owner->on_deadline();
    }
}

DeadlineList& LoopDeadlines::list(Clock::duration wait, bool interruptible) {
    for (auto& l : lists_) {
        if (l->wait() == wait && l->interruptible() == interruptible) return *l;
    }
    // Held by pointer, so references handed out earlier stay valid when the vector grows.
    lists_.push_back(std::make_unique<DeadlineList>(wait, interruptible));
    return *lists_.back();
}

DeadlineList& LoopDeadlines::own_list() {
    own_.push_back(std::make_unique<DeadlineList>());
    return *own_.back();
}

void LoopDeadlines::end_interruptible() {
    for (auto& l : lists_) {
        // The largest time point makes every queued deadline count as past.
        if (l->interruptible()) l->expire(Clock::time_point::max());
    }
}

Clock::time_point LoopDeadlines::next() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto* lists : {&lists_, &own_}) {
        for (const auto& l : *lists) {
            if (!l->empty() && l->front() < next) next = l->front();
        }
    }
    return next;
}

void LoopDeadlines::expire(Clock::time_point now) {
    for (auto& l : lists_) l->expire(now);
    for (auto& l : own_) l->expire(now);
}

}  // namespace brindel
