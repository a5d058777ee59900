/*
 * Asks several ports of the bouncer, from several sockets, which source address and port each
 * question arrived with, and pairs the answers with the sockets' own endpoints. check_nat picks
 * the ports, opens the sockets, lays out one question per socket and port, and leaves sending and
 * repeating to ask_bouncer. The layout order matters to the end, since an answer's index tells
 * which socket asked. destination_translation stands apart and words a walk's port translation as
 * text.
 */
#include "walker/nat_check.hpp"

#include <memory>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "walker/bouncer_questions.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

// Rounds of the check: the question, and two more tries for a lost one.
constexpr int nat_check_rounds = 3;

}  // namespace

std::vector<std::uint16_t> nat_check_targets(std::uint16_t low, std::uint16_t high) {
    std::vector<std::uint16_t> ports;
    if (low > high) return ports;
    const std::size_t span = std::size_t{high} - low;
    const std::size_t count = std::min(nat_check_ports, span + 1);
    for (std::size_t i = 0; i < count; ++i) {
        // Multiplying before dividing lands the last step exactly on high: 7000 to 7019 has span
        // 19 and gives steps 0, 6, 12 and 19. A single port would divide by zero, so its step is
        // 0.
        const std::size_t step = count == 1 ? 0 : i * span / (count - 1);
        ports.push_back(static_cast<std::uint16_t>(low + step));
    }
    return ports;
}

// `local` and `bouncer` are held by reference across suspensions, so the caller must keep both
// alive until the coroutine ends.
asio::awaitable<Result<NatCheck>> check_nat(const udp::endpoint& local, const asio::ip::address& bouncer,
                                            std::uint16_t low, std::uint16_t high, std::uint64_t key,
                                            std::chrono::steady_clock::duration round) {
    const auto executor = co_await asio::this_coro::executor;
    NatCheck check;
    check.ports = nat_check_targets(low, high);
    // Owns the sockets for the whole check: the questions carry raw pointers to them.
    std::vector<std::unique_ptr<udp::socket>> sockets;
    std::vector<Endpoint> locals;
    for (std::size_t s = 0; s < nat_check_sockets; ++s) {
        auto socket = std::make_unique<udp::socket>(executor);
        error_code error;
        socket->open(local.protocol(), error);
        if (!error) socket->bind(udp::endpoint(local.address(), 0), error);
        const udp::endpoint bound = error ? udp::endpoint() : socket->local_endpoint(error);
        // Catches a failed open, bind or endpoint lookup alike, as each later call is skipped once
        // `error` is set.
        if (error) co_return Result<NatCheck>::failure("NAT check socket error: " + error.message(), error);
        locals.push_back(Endpoint{bound.address().to_string(), bound.port()});
        sockets.push_back(std::move(socket));
    }
    check.sockets = sockets.size();
    std::vector<Question> questions;
    for (std::size_t s = 0; s < sockets.size(); ++s) {
        for (const std::uint16_t port : check.ports) {
            questions.push_back(Question{sockets[s].get(), udp::endpoint(bouncer, port),
                                         ExtensionRequest{.version = extension_version, .asks = ask_source}, {}});
        }
    }
    const QuestionCounts counts = co_await ask_bouncer(questions, key, round, nat_check_rounds);
    check.requests = counts.sent;
    check.replies = counts.replies;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const Question& q = questions[i];
        if (!q.reply || (q.reply->asks & ask_source) == 0) continue;
        // Questions lie socket by socket, so with 4 ports question 6 belongs to socket 1.
        const std::size_t socket = i / check.ports.size();
        check.observations.push_back(NatObservation{socket, locals[socket], q.to.port(),
                                                    Endpoint{q.reply->source.address_text(), q.reply->source.port}});
    }
    BRINDEL_DEBUG(walker, "NAT check: {} requests, {} replies, {} of {} questions answered", check.requests,
                  check.replies, check.observations.size(), questions.size());
    co_return check;
}

std::string destination_translation(const WalkPorts& walk, std::string_view target) {
    if (!walk.translated()) return {};
    // A colon marks an IPv6 address, bracketed to keep its colons apart from the one before the
    // ports.
    const bool v6 = target.find(':') != std::string_view::npos;
    return fmt::format("{}{}{}:{} to the bouncer's ports {}", v6 ? "[" : "", target, v6 ? "]" : "",
                       to_string(walk.target()), to_string(walk.bouncer));
}

}  // namespace brindel
