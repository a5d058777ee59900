#include "engine/held_replies.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <sys/mman.h>

#include "bouncer/reply_route.hpp"
#include "runtime/hash_mix.hpp"

namespace brindel {

namespace {

static_assert(sizeof(HeldReplies::Entry) == 144);

constexpr std::uint32_t none = 0xffffffff;
// Slots of the destination table looked at for one address.
constexpr std::size_t probes = 8;
// Up to this much room, one destination may take all of it (a walker's own
// measurement holds a few dozen at once); above it, a sixteenth, and no less.
constexpr std::size_t shared_room = 1024;

// An address as 16 bytes, IPv4 in its IPv6-mapped form.
void address_key(const sockaddr_storage& source, std::uint64_t& high, std::uint64_t& low) noexcept {
    unsigned char bytes[16] = {};
    if (source.ss_family == AF_INET) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes + 12, &reinterpret_cast<const sockaddr_in&>(source).sin_addr, 4);
    } else if (source.ss_family == AF_INET6) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6&>(source).sin6_addr, 16);
    }
    std::memcpy(&high, bytes, 8);
    std::memcpy(&low, bytes + 8, 8);
}

}  // namespace

// Anonymous memory takes no room until a page is written, and entries are
// taken from the start (free ones first), so a loop that never holds a reply
// costs its address space only, and one that held a thousand at most has
// touched the pages of a thousand.
HeldReplies::HeldReplies(LoopDeadlines& deadlines, std::size_t capacity)
    : list_(deadlines.own_list()),
      capacity_(capacity),
      per_destination_(capacity <= shared_room ? capacity : std::max(shared_room, capacity / 16)),
      free_head_(none) {
    std::random_device random;
    seed_ = (std::uint64_t{random()} << 32) ^ random();
    if (capacity_ == 0 || capacity_ >= none) return;
    bytes_ = capacity_ * (sizeof(Entry) + sizeof(std::uint32_t));
    void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return;
    entries_ = static_cast<Entry*>(memory);
    heap_ = reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(memory) + capacity_ * sizeof(Entry));
    destinations_ = std::make_unique<Destination[]>(destinations);
}

HeldReplies::~HeldReplies() {
    list_.remove(link_);
    if (entries_ != nullptr) ::munmap(entries_, bytes_);
}

void HeldReplies::Pace::request(Clock::time_point now, bool anew) noexcept {
    if (anew) {
        first_request = now;
        requests = 0;
    }
    last_request = now;
    ++requests;
}

// The pace is the mean time between the requests so far: an attacker who
// sends most of them slowly and the last few at once gets the slow pace.
// A reply on time moves `next` on by one pace; `burst` of them may come
// that many paces sooner.
Clock::time_point HeldReplies::Pace::take(Clock::time_point due, std::uint32_t burst) noexcept {
    const Clock::duration pace =
        requests > 1 ? (last_request - first_request) / (requests - 1) : Clock::duration::zero();
    const Clock::time_point at = std::max(due, next - pace * (burst - 1));
    next = std::max(next, at) + pace;
    return at;
}

// The table is hashed with a seed of its own, so that a sender cannot aim
// its addresses at the slots of another. An address whose slots are all
// taken by others that hold replies gets none (its reply is not held).
HeldReplies::Destination* HeldReplies::find(const sockaddr_storage& address, bool take) noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    address_key(address, high, low);
    const std::size_t start = hash_mix(seed_ ^ high ^ hash_mix(low)) % destinations;
    Destination* empty = nullptr;
    for (std::size_t i = 0; i < probes; ++i) {
        Destination& d = destinations_[(start + i) % destinations];
        if (d.high == high && d.low == low) return &d;
        if (d.held == 0 && empty == nullptr) empty = &d;
    }
    if (!take || empty == nullptr) return nullptr;
    *empty = Destination{.high = high, .low = low, .pace = {}, .held = 0};
    return empty;
}

void HeldReplies::hold(const HeldOwner& owner, int socket, std::span<const std::byte> reply,
                       const ReceivedInfo& request, Clock::time_point due) noexcept {
    std::uint32_t index = none;
    Destination* destination = ready() ? find(request.source, true) : nullptr;
    const bool refused = ready() && (destination == nullptr || destination->held >= per_destination_);
    if (!refused && free_head_ != none) {
        index = free_head_;
    } else if (!refused && ready() && used_ < capacity_) {
        index = used_++;
    }
    const bool room = index != none;
    if (!room) index = 0;
    Entry scratch;
    Entry& e = room ? entries_[index] : scratch;
    if (room && index == free_head_) free_head_ = e.place;
    const std::size_t size = std::min(reply.size(), e.reply.size());
    std::memcpy(e.reply.data(), reply.data(), size);
    e.size = static_cast<std::uint8_t>(size);
    e.to_size = static_cast<std::uint8_t>(std::min<std::size_t>(request.source_size, sizeof e.to));
    std::memcpy(&e.to, &request.source, e.to_size);
    e.local_family = 0;
    if (request.have_local) {
        e.local_family = static_cast<std::uint8_t>(request.family);
        if (request.family == AF_INET) {
            e.local.v4 = request.local4;
        } else {
            e.local.v6 = request.local6;
        }
    }
    e.interface = request.interface;
    e.socket = socket;
    e.owner = &owner;
    e.due = due;
    e.paced = 0;
    if (!room) {
        // No room for it, or none left for its destination: the reply goes
        // now, saying it was not held, as fast as its requests come.
        if (refused) held_reply_refused(*owner.counters);
        cut_short(std::span<std::byte, extended_size>(e.reply));
        send(e);
        return;
    }
    const Clock::time_point now = Clock::now();
    destination->pace.request(now, destination->held == 0);
    ++destination->held;
    pace_.request(now, size_ == 0);
    set(static_cast<std::uint32_t>(size_), index);
    ++size_;
    heap_up(static_cast<std::uint32_t>(size_ - 1));
    if (heap_[0] == index) reschedule();
}

// The owner's replies are taken out in one pass and the rest made a heap
// again, which costs one pass more; a port ends once.
void HeldReplies::drop(const HeldOwner& owner) noexcept {
    std::size_t kept = 0;
    for (std::size_t place = 0; place < size_; ++place) {
        const std::uint32_t index = heap_[place];
        Entry& e = entries_[index];
        if (e.owner != &owner) {
            heap_[kept++] = index;
            continue;
        }
        if (Destination* d = find(reinterpret_cast<const sockaddr_storage&>(e.to), false)) --d->held;
        held_reply_dropped(*owner.rules, *owner.counters);
        free_entry(index);
    }
    if (kept == size_) return;
    size_ = kept;
    for (std::size_t place = 0; place < size_; ++place) entries_[heap_[place]].place = static_cast<std::uint32_t>(place);
    for (std::size_t place = size_ / 2; place-- > 0;) heap_down(static_cast<std::uint32_t>(place));
    reschedule();
}

// Replies due at the same moment leave in the order of their due times,
// which for one delay is the order their requests came in. A reply that
// falls due takes its time to leave once, then, from its destination's pace
// and the loop's; one whose time is later goes back into the heap with it
// and leaves when it comes. So each reply moves once, and a pulse of n
// replies costs n moves, not n for each one sent.
void HeldReplies::on_deadline() {
    const Clock::time_point now = Clock::now();
    while (size_ > 0 && entries_[heap_[0]].due <= now) {
        const std::uint32_t index = heap_[0];
        Entry& e = entries_[index];
        Destination* d = find(reinterpret_cast<const sockaddr_storage&>(e.to), false);
        if (e.paced == 0) {
            e.paced = 1;
            Clock::time_point at = e.due;
            if (d != nullptr) at = d->pace.take(at, destination_burst);
            at = pace_.take(at, loop_burst);
            if (at > now) {
                e.due = at;
                heap_down(0);
                continue;
            }
        }
        heap_remove(0);
        if (d != nullptr) --d->held;
        send(e);
        free_entry(index);
    }
    reschedule();
}

void HeldReplies::send(Entry& e) noexcept {
    ReceivedInfo from;
    from.have_local = e.local_family != 0;
    from.family = e.local_family;
    if (e.local_family == AF_INET) from.local4 = e.local.v4;
    if (e.local_family == AF_INET6) from.local6 = e.local.v6;
    from.interface = e.interface;
    const long sent = send_from(e.socket, std::span<const std::byte>(e.reply.data(), e.size),
                                reinterpret_cast<const sockaddr*>(&e.to), e.to_size, from);
    held_reply_sent(e.owner->id, sent < 0 ? errno : 0, *e.owner->rules, *e.owner->counters);
}
void HeldReplies::free_entry(std::uint32_t index) noexcept {
    entries_[index].place = free_head_;
    free_head_ = index;
}

void HeldReplies::set(std::uint32_t place, std::uint32_t index) noexcept {
    heap_[place] = index;
    entries_[index].place = place;
}

void HeldReplies::heap_up(std::uint32_t place) noexcept {
    const std::uint32_t index = heap_[place];
    const Clock::time_point due = entries_[index].due;
    while (place > 0) {
        const std::uint32_t parent = (place - 1) / 2;
        if (entries_[heap_[parent]].due <= due) break;
        set(place, heap_[parent]);
        place = parent;
    }
    set(place, index);
}

void HeldReplies::heap_down(std::uint32_t place) noexcept {
    const std::uint32_t index = heap_[place];
    const Clock::time_point due = entries_[index].due;
    for (;;) {
        const std::size_t left = 2 * std::size_t{place} + 1;
        if (left >= size_) break;
        std::size_t child = left;
        if (left + 1 < size_ && entries_[heap_[left + 1]].due < entries_[heap_[left]].due) child = left + 1;
        if (entries_[heap_[child]].due >= due) break;
        set(place, heap_[child]);
        place = static_cast<std::uint32_t>(child);
    }
    set(place, index);
}

void HeldReplies::heap_remove(std::uint32_t place) noexcept {
    --size_;
    if (place == size_) return;
    const std::uint32_t moved = heap_[size_];
    set(place, moved);
    heap_down(place);
    heap_up(entries_[moved].place);
}

void HeldReplies::reschedule() noexcept {
    if (size_ == 0) {
        list_.remove(link_);
    } else {
        list_.push(link_, entries_[heap_[0]].due);
    }
}

}  // namespace brindel
