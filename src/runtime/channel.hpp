#pragma once
// A bounded multi-producer, single-consumer channel that works across event
// loops. send waits for room and fails once the receiver is gone; the receiver
// learns that the channel is closed once every sender is gone and it is empty.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_list.hpp"

namespace brindel {

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    WaitList readers;
    WaitList writers;
};
}  // namespace detail

// What try_send did with the value.
enum class SendResult { Sent, Full, Closed };

// The sending side; copies are further senders of the same channel.
template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        if (--s_->senders == 0) s_->readers.wake_all();
    }

    // Queues `value` if there is room and the receiver is still there.
    SendResult try_send(T value) { return push(value); }

    // Queues `value`, waiting for room; false once the receiver is gone.
    boost::asio::awaitable<bool> send(T value) {
        for (;;) {
            switch (push(value)) {
                case SendResult::Sent: co_return true;
                case SendResult::Closed: co_return false;
                case SendResult::Full: break;
            }
            auto* s = s_.get();
            co_await detail::wait_until(s_, &detail::ChannelState<T>::writers,
                                        [s] { return !s->receiver_alive || s->queue.size() < s->capacity; });
        }
    }

private:
    // Moves from `value` only when it was queued.
    SendResult push(T& value) {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return SendResult::Closed;
        if (s_->queue.size() >= s_->capacity) return SendResult::Full;
        s_->queue.push_back(std::move(value));
        s_->readers.wake_all();
        return SendResult::Sent;
    }

    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving side; there is exactly one.
template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        s_->queue.clear();
        s_->writers.wake_all();
    }

    // Waits until a value is queued or the channel is closed; takes nothing.
    boost::asio::awaitable<void> ready() {
        auto* s = s_.get();
        return detail::wait_until(s_, &detail::ChannelState<T>::readers,
                                  [s] { return !s->queue.empty() || s->senders == 0; });
    }

    // Takes the oldest queued value, if any.
    std::optional<T> try_receive() {
        std::lock_guard lock(s_->mutex);
        if (s_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->queue.front()));
        s_->queue.pop_front();
        s_->writers.wake_all();
        return v;
    }

    // Every sender is gone and nothing is left in the queue.
    bool closed() const {
        std::lock_guard lock(s_->mutex);
        return s_->queue.empty() && s_->senders == 0;
    }

    // Waits for the next value; nullopt once the channel is closed.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto v = try_receive()) co_return v;
            if (closed()) co_return std::nullopt;
            co_await ready();
        }
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace brindel
