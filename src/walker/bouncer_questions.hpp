#pragma once
// Extended requests that the walker puts to the bouncer outside its walk
// (the NAT check, the questions on the loss direction): each from a socket
// of its caller's to one port of the bouncer, sent again while unanswered,
// a few times and for a bounded time, and matched to its reply by source,
// seq, key and payload. What the questions ask and what the answers mean is
// the callers' (nat_check, direction_check).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <boost/system/error_code.hpp>

#include "runtime/runtime.hpp"
#include "wire/extension.hpp"

namespace brindel {

// One question: where it goes, from which socket, what it asks, and, once
// answered, the reply's extension.
struct Question {
    boost::asio::ip::udp::socket* socket = nullptr;
    boost::asio::ip::udp::endpoint to;
    ExtensionRequest ask;
    std::optional<ExtensionReply> reply;
};

// How many datagrams went out and how many valid replies came back.
struct QuestionCounts {
    std::uint64_t sent = 0;
    std::uint64_t replies = 0;
};

// Sends every question, then, `rounds` times, waits up to `round` for the
// replies and sends the unanswered ones again (after the last round they are
// left unanswered). A reply counts when it comes from the port asked, carries
// the question's seq, the key and the batch's payload, and answers the
// extension (read_reply_extension). The sockets must stay open until it returns.
boost::asio::awaitable<QuestionCounts> ask_bouncer(std::span<Question> questions, std::uint64_t key,
                                                   std::chrono::steady_clock::duration round, int rounds);

// One receive on a socket of the walker's own, kept where the waiting code
// sees it even when the deadline won the race against it.
struct Received {
    bool done = false;
    boost::system::error_code error;
    std::size_t size = 0;
    boost::asio::ip::udp::endpoint from;
};

// Receives one datagram into `buffer` and tells it through `out`; a receive
// cancelled by the deadline leaves `out` alone.
Task receive_into(boost::asio::ip::udp::socket& socket, std::span<std::byte> buffer, Received& out);

}  // namespace brindel
