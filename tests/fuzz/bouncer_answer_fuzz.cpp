// The bouncer's answer on any datagram from a walker's address, with the
// rules of a range of 8 ports that hold at most 4 replies for at most 2 s:
// a reply is never longer than its request nor than 64 bytes, an extended
// reply answers only what the request asked, a held reply waits no longer
// than the limit and never past the count, and a reply from another port
// leaves from that port's socket. Each held reply is taken as sent at once
// when the next input comes, so that places come back as a running bouncer
// gives them back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "bouncer/bouncer_answer.hpp"
#include "check.hpp"

namespace {

using namespace brindel;
using namespace std::chrono_literals;
using detail::require;

constexpr std::uint64_t key = 0x0102030405060708;
constexpr std::uint16_t base = 6000;
constexpr std::uint16_t end = 6007;
// The sockets the ports are said to be served from: 100 + index.
constexpr int first_socket = 100;

struct Bouncer {
    Bouncer() : rules(key, base, end, Wire::Extended, HoldLimits{2000ms, 4}) {
        for (std::uint16_t p = base; p <= end; p += 2) rules.routes->socket_opened(p, first_socket + (p - base));
    }
    PortRules rules;
    RepeatGuard repeats;
    BouncerCounters counters;
    std::size_t held = 0;
};

std::uint16_t asks_of(std::span<const std::byte> d) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(d[30]) << 8 | std::to_integer<unsigned>(d[31]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Bouncer bouncer;
    for (; bouncer.held > 0; --bouncer.held) held_reply_sent(1, 0, bouncer.rules, bouncer.counters);

    std::array<std::byte, largest_datagram> buffer{};
    const std::size_t taken = std::min(size, buffer.size());
    std::memcpy(buffer.data(), data, taken);
    const std::array<std::byte, largest_datagram> request = buffer;
    ReceivedInfo info;
    auto& from = reinterpret_cast<sockaddr_in&>(info.source);
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(0xc0000207);
    info.source_size = sizeof from;

    const ReplyPlan plan = answer(1, 6002, buffer, size, info, bouncer.rules, bouncer.repeats, bouncer.counters);
    require(plan.size == 0 || plan.size == datagram_size || plan.size == extended_size,
            "a reply is refused, plain or extended");
    require(plan.size <= size, "a reply is never longer than its request");
    if (plan.size == 0) {
        require(!plan.route.held() && plan.route.socket == -1, "a refused request has no route");
        return 0;
    }
    if (plan.size == extended_size) {
        const auto asked = read_request_extension(std::span<const std::byte>(request.data(), extended_size));
        require(asked.has_value(), "only an extended request gets an extended reply");
        require((asks_of(buffer) & ~(asked->asks & known_asks)) == 0, "a reply answers only what was asked");
        const bool delayed = (asks_of(buffer) & ask_delay) != 0;
        require(!plan.route.held() || (delayed && plan.route.delay == std::chrono::milliseconds(asked->delay_ms)),
                "a held reply waits the delay asked and says so");
        require(plan.route.delay <= 2000ms, "a reply waits no longer than the limit");
        const bool moved = (asks_of(buffer) & ask_other_port) != 0;
        if (plan.route.socket != -1) {
            require(moved && asked->reply_port >= base && asked->reply_port <= end &&
                        plan.route.socket == first_socket + (asked->reply_port - base),
                    "a reply leaves from the socket of the port asked, which is one of the range");
        }
    } else {
        require(!plan.route.held() && plan.route.socket == -1, "a plain reply leaves at once from its own port");
    }
    if (plan.route.held()) ++bouncer.held;
    require(bouncer.rules.routes->held() <= 4, "no more replies are held than the limit");
    return 0;
}
