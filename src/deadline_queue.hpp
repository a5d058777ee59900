#pragma once
// The deadlines of the walker sessions on one event loop: their reply
// deadlines and the pauses of paced runs. Each queue holds waits of one
// length, and a loop starts its waits one after another, so the deadlines of
// a queue arrive (nearly) in order: a DeadlineList with one timer for its
// front serves them all, and settling a tracer is an unlink instead of a
// timer operation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "deadline_list.hpp"
#include "runtime.hpp"

namespace brindel {

class DeadlineQueue {
public:
    // One outstanding tracer's deadline. When it passes, `expired` is set and
    // the socket's pending receive is cancelled. Leaves the queue when destroyed.
    class Entry : private DeadlineWaiter {
    public:
        explicit Entry(boost::asio::ip::udp::socket& socket) : socket_(&socket) {}
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        bool expired() const { return expired_; }

    private:
        friend class DeadlineQueue;
        void on_deadline() override;

        boost::asio::ip::udp::socket* socket_;
        DeadlineLink link_{*this};
        bool expired_ = false;
    };

    explicit DeadlineQueue(const boost::asio::any_io_executor& executor) : timer_(executor) {}
    DeadlineQueue(const DeadlineQueue&) = delete;
    DeadlineQueue& operator=(const DeadlineQueue&) = delete;

    // The calling thread's loop's queue for waits of length `wait`, made on
    // first use with `executor`. An interruptible queue is one whose waits
    // end_interruptible_on_this_loop may cut short.
    static DeadlineQueue& of_this_loop(const boost::asio::any_io_executor& executor, Clock::duration wait,
                                       bool interruptible = false);

    // Expires at once every entry of the calling thread's interruptible queues.
    static void end_interruptible_on_this_loop();

    // Queues `entry` with `deadline`, in deadline order (cheapest when it is the latest).
    void push(Entry& entry, Clock::time_point deadline);
    // Takes `entry` out of the queue, if it is in it.
    void remove(Entry& entry);

private:
    void arm();
    void expire(Clock::time_point now);

    boost::asio::steady_timer timer_;
    DeadlineList list_;
    bool armed_ = false;
};

}  // namespace brindel
