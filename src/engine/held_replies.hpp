#pragma once
// The replies that the bouncer ports of one engine loop hold until their
// time (ask_delay), on either engine: a store of fixed room, mapped once when
// the loop's first port starts and touched only as replies are held, and a
// min-heap of their due times whose earliest is the deadline of one link in
// the loop's deadline lists, so that the loop's one timer wakes it for them
// and no reply has a timer of its own. Holding one and sending it when due
// (one non-blocking sendmsg, on either engine: a held reply no longer has a
// receive buffer to be sent from) take no allocation and no lock. Whether
// and how long a reply is held is bouncer_answer's and reply_route's; the
// drivers only hand replies in.
//
// Memory: sizeof(HeldReplies::Entry) (144) bytes for each reply held at once,
// plus 4 for its place in the heap, in pages that are touched only once that
// many replies have been held.

#include <cstddef>
#include <cstdint>
#include <span>

#include <netinet/in.h>

#include "bouncer/bouncer_answer.hpp"
#include "runtime/deadline_list.hpp"
#include "stats/counters.hpp"
#include "wire/extension.hpp"
#include "wire/udp_msg.hpp"

namespace brindel {

// Whom a held reply belongs to: the port that took its request, which
// counts its send. The port keeps it, and releases its replies before it goes.
struct HeldOwner {
    TaskId id = 0;
    BouncerCounters* counters = nullptr;
    const PortRules* rules = nullptr;
};

class HeldReplies final : private DeadlineWaiter {
public:
    // One held reply: its bytes, where it goes and whence, when, and whose.
    struct Entry {
        std::array<std::byte, extended_size> reply;
        union {
            sockaddr_in v4;
            sockaddr_in6 v6;
        } to;
        union {
            in_addr v4;
            in6_addr v6;
        } local;
        unsigned interface;
        int socket;
        std::uint32_t place;  // in the heap while held; the next free entry while free
        std::uint8_t size;
        std::uint8_t to_size;
        std::uint8_t local_family;  // 0: no local address to send from
        const HeldOwner* owner;
        Clock::time_point due;
    };

    // Room for `capacity` replies, whose earliest due time goes into a list
    // of `deadlines` (the loop's). Without memory for them it holds none:
    // each reply it is handed leaves at once, cut short.
    HeldReplies(LoopDeadlines& deadlines, std::size_t capacity);
    ~HeldReplies();
    HeldReplies(const HeldReplies&) = delete;
    HeldReplies& operator=(const HeldReplies&) = delete;

    // Whether it has its memory.
    bool ready() const { return entries_ != nullptr; }
    // The replies held now, and the room for them.
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Holds `reply` until `due`, then sends it from `socket` to the source of
    // `request`, from the local address the request was sent to. With no
    // room left it is sent at once, cut short.
    void hold(const HeldOwner& owner, int socket, std::span<const std::byte> reply, const ReceivedInfo& request,
              Clock::time_point due) noexcept;

    // Sends at once, cut short, every reply that `owner` holds (a port that ends).
    void release(const HeldOwner& owner) noexcept;

private:
    void on_deadline() override;
    void send(Entry& entry) noexcept;
    void free_entry(std::uint32_t index) noexcept;
    void heap_up(std::uint32_t place) noexcept;
    void heap_down(std::uint32_t place) noexcept;
    void heap_remove(std::uint32_t place) noexcept;
    void set(std::uint32_t place, std::uint32_t index) noexcept;
    void reschedule() noexcept;

    DeadlineList& list_;
    DeadlineLink link_{*this};
    std::size_t capacity_;
    std::size_t bytes_ = 0;
    Entry* entries_ = nullptr;
    std::uint32_t* heap_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t used_ = 0;      // entries ever taken: those past it have never been touched
    std::uint32_t free_head_;     // the first free entry below used_, or none
};

}  // namespace brindel
