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
// Held replies never leave faster than their requests came in. Each
// destination address has a pace: the mean time between its held requests
// since it last held none, and so has the loop, over all of them. A reply
// that falls due takes the first time that keeps both paces, as a token
// bucket would (the generic cell rate algorithm: a burst of
// `destination_burst`, then one reply a pace), and leaves then. So requests
// spread over two minutes, whose delays make them due at one instant, come
// out spread over two minutes again, at most a burst sooner; a walker's own
// few dozen held replies, due one after the other, keep their times. Each
// destination address holds at most its share of the room
// (`per_destination`), so that a flood of hold requests in one address's
// name leaves room for every other walker. A port that ends drops its held
// replies, counted, instead of sending them together.
//
// These bounds are the loop's: with SO_REUSEPORT one address's requests may
// come to the sockets of several loops, each with its share and its pace.
//
// Memory: sizeof(HeldReplies::Entry) (144) bytes for each reply held at once,
// plus 4 for its place in the heap, in pages that are touched only once that
// many replies have been held; and a table of `destinations` addresses,
// 48 bytes each, whatever is held.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <netinet/in.h>

#include "bouncer/bouncer_answer.hpp"
#include "runtime/deadline_list.hpp"
#include "stats/counters.hpp"
#include "wire/extension.hpp"
#include "wire/udp_msg.hpp"

namespace brindel {

// Whom a held reply belongs to: the port that took its request, which
// counts its send. The port keeps it, and drops its replies before it goes.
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
        std::uint8_t paced;         // 1 once its time to leave has been set by the pace
        const HeldOwner* owner;
        Clock::time_point due;
    };

    // Destination addresses the loop holds replies for at once.
    static constexpr std::size_t destinations = 1024;
    // The replies one destination, and the loop, may get at once, sooner than their pace.
    static constexpr std::uint32_t destination_burst = 16;
    static constexpr std::uint32_t loop_burst = 64;

    // Room for `capacity` replies, whose earliest due time goes into a list
    // of `deadlines` (the loop's). Without memory for them it holds none:
    // each reply it is handed leaves at once, cut short.
    HeldReplies(LoopDeadlines& deadlines, std::size_t capacity);
    ~HeldReplies();
    HeldReplies(const HeldReplies&) = delete;
    HeldReplies& operator=(const HeldReplies&) = delete;

    // Whether it has its memory.
    bool ready() const { return entries_ != nullptr; }
    // The replies held now, the room for them, and the most one destination address may hold.
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t per_destination() const { return per_destination_; }

    // Holds `reply` until `due` or, to keep the pace of its destination's
    // requests, later; then sends it from `socket` to the source of
    // `request`, from the local address the request was sent to. With no
    // room left, or none for its destination (counted as held_refused), it is
    // sent at once, cut short.
    void hold(const HeldOwner& owner, int socket, std::span<const std::byte> reply, const ReceivedInfo& request,
              Clock::time_point due) noexcept;

    // Drops every reply that `owner` holds (a port that ends), counting each as held_dropped.
    void drop(const HeldOwner& owner) noexcept;

private:
    // The pace of a destination address, or of the loop: its held requests
    // since it last held none, and when the next reply would be on time.
    struct Pace {
        Clock::time_point first_request{};
        Clock::time_point last_request{};
        Clock::time_point next{};  // the theoretical time of the next reply
        std::uint32_t requests = 0;

        void request(Clock::time_point now, bool anew) noexcept;
        // The first time from `due` on that a reply keeps this pace with
        // `burst`; takes it.
        Clock::time_point take(Clock::time_point due, std::uint32_t burst) noexcept;
    };

    // One destination address: its replies held and its pace.
    struct Destination {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        Pace pace;
        std::uint32_t held = 0;
    };

    Destination* find(const sockaddr_storage& address, bool take) noexcept;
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
    std::size_t per_destination_;
    std::size_t bytes_ = 0;
    std::uint64_t seed_;
    std::unique_ptr<Destination[]> destinations_;
    Pace pace_;  // the loop's, over every destination
    Entry* entries_ = nullptr;
    std::uint32_t* heap_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t used_ = 0;      // entries ever taken: those past it have never been touched
    std::uint32_t free_head_;     // the first free entry below used_, or none
};

}  // namespace brindel
