#pragma once
// Waiters on a state guarded by a mutex, woken from any thread. A wait only
// waits: it takes nothing, so a wait that is cancelled (for instance as the
// loser of first_of) loses nothing. Used by the channel and the join handles.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindel::detail {

class WaitList {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Completes `h` with `ec` on the waiter's executor, never inline.
    static void complete(const boost::asio::any_io_executor& ex, Handler h, boost::system::error_code ec) {
        boost::asio::post(ex, [h = std::move(h), ec]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

    // Registers a waiter; `m` must be held. `keep` keeps the owner of `m` and of
    // this list alive for as long as a cancellation may still arrive.
    void add(std::shared_ptr<void> keep, std::mutex& m, const boost::asio::any_io_executor& ex, Handler h) {
        const std::uint64_t key = next_key_++;
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        entries_.push_back({key, ex, std::move(h)});
        if (slot.is_connected()) {
            slot.assign([keep = std::move(keep), &m, this, key](boost::asio::cancellation_type) {
                std::unique_lock lock(m);
                for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                    if (it->key != key) continue;
                    Handler waiter = std::move(it->handler);
                    const auto waiter_ex = it->executor;
                    entries_.erase(it);
                    lock.unlock();
                    complete(waiter_ex, std::move(waiter), boost::asio::error::operation_aborted);
                    return;
                }
            });
        }
    }

    // Wakes every waiter; `m` must be held by the caller.
    void wake_all() {
        while (!entries_.empty()) {
            complete(entries_.front().executor, std::move(entries_.front().handler), {});
            entries_.pop_front();
        }
    }

private:
    struct Entry {
        std::uint64_t key;
        boost::asio::any_io_executor executor;
        Handler handler;
    };
    std::list<Entry> entries_;
    std::uint64_t next_key_ = 0;
};

// Suspends until `ready()` holds, checked under `state->mutex` now and after
// every wake-up of `list`. Throws operation_aborted when cancelled.
template <class State, class Ready>
boost::asio::awaitable<void> wait_until(std::shared_ptr<State> state, WaitList State::*list, Ready ready) {
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (ready()) co_return;
        }
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
            [&](auto handler) {
                const boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
                std::unique_lock lock(state->mutex);
                if (ready()) {
                    lock.unlock();
                    WaitList::complete(ex, WaitList::Handler(std::move(handler)), {});
                    return;
                }
                ((*state).*list).add(state, state->mutex, ex, WaitList::Handler(std::move(handler)));
            },
            boost::asio::use_awaitable);
    }
}

}  // namespace brindel::detail
