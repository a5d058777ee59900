/*
 * Puts a batch of extended requests to the bouncer and matches the replies that come back.
 * ask_bouncer builds one Batch per call and the helpers share it: datagram_of turns a question's
 * index into its seq and take turns the seq back into the index, so the questions must keep their
 * order while the call runs. Replies reach take in two ways, through the timed wait on
 * receive_into and through the drain after it. Both update the same counts, and the rounds end
 * early once no question is open.
 */
#include "walker/bouncer_questions.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "wire/protocol.hpp"
#include "wire/socket_utils.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

// The state of one ask_bouncer call. `open` equals the number of questions with an empty reply,
// which holds because take lowers it only on a question's first answer.
struct Batch {
    std::span<Question> questions;
    std::uint64_t key;
    std::uint64_t payload;
    QuestionCounts counts;
    std::size_t open;  // questions not answered yet
};

// The datagram of question `index`: seq index + 1, so that the reply names it.
std::array<std::byte, extended_size> datagram_of(const Batch& batch, std::size_t index) {
    std::array<std::byte, extended_size> bytes{};
    encode(ProbeDatagram{index + 1, batch.key, batch.payload, 0, 0}, std::span(bytes).first<datagram_size>());
    write_request_extension(batch.questions[index].ask, bytes);
    return bytes;
}

// Takes one received datagram: the answer to a question of `socket`, or nothing.
void take(Batch& batch, const udp::socket& socket, std::span<const std::byte> bytes, const udp::endpoint& from) {
    const DecodeResult decoded = decode(bytes.data(), bytes.size());
    // The payload is drawn afresh for each call, so a late reply to an earlier batch is refused
    // here even if its key and seq fit.
    if (!decoded || decoded.value().key != batch.key || decoded.value().payload != batch.payload) return;
    const std::uint64_t seq = decoded.value().seq;
    // With 3 questions the seqs run from 1 to 3: seq 3 is questions[2], while 0 and 4 would index
    // outside the span.
    if (seq == 0 || seq > batch.questions.size()) return;
    Question& question = batch.questions[seq - 1];
    if (question.socket != &socket || question.to != from) return;
    const ReplyRead read = read_reply_extension(bytes, question.ask);
    const auto* reply = std::get_if<ExtensionReply>(&read);
    if (reply == nullptr) {
        BRINDEL_DEBUG_LIMITED(walker, "Reply from {} not taken: {}", from.address().to_string(),
                              to_string(std::get<ReplyFault>(read)));
        return;
    }
    // A repeated reply still counts here, so replies can exceed the number of questions; the first
    // answer is kept and `open` falls once.
    ++batch.counts.replies;
    if (!question.reply) {
        question.reply = *reply;
        --batch.open;
    }
}

bool unanswered_on(const Batch& batch, const udp::socket* socket) {
    for (const Question& q : batch.questions) {
        if (q.socket == socket && !q.reply) return true;
    }
    return false;
}

// Takes what waits in `socket` without waiting for more.
void drain(Batch& batch, udp::socket& socket) {
    std::array<std::byte, largest_datagram> buffer{};
    for (;;) {
        udp::endpoint from;
        error_code error;
        const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, error);
        // The socket is non-blocking, so an empty queue comes back as an error and ends the loop.
        if (error) return;
        take(batch, socket, std::span<const std::byte>(buffer.data(), n), from);
    }
}

}  // namespace

Task receive_into(udp::socket& socket, std::span<std::byte> buffer, Received& out) {
    udp::endpoint from;
    auto [error, n] = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, as_value);
    // `out.done` stays false, which is how the caller tells a receive that lost the race from one
    // that finished.
    if (error == asio::error::operation_aborted) co_return;
    out = {true, error, n, from};
}

// The sockets are waited on one after the other until the round's deadline:
// replies to the others wait in their sockets meanwhile, and are taken at
// once when their turn comes, or, after the deadline, without waiting.
asio::awaitable<QuestionCounts> ask_bouncer(std::span<Question> questions, std::uint64_t key,
                                            std::chrono::steady_clock::duration round, int rounds) {
    Batch batch{questions, key, random_u64(), {}, questions.size()};
    std::vector<udp::socket*> sockets;
    for (Question& q : questions) {
        q.reply.reset();
        if (std::find(sockets.begin(), sockets.end(), q.socket) == sockets.end()) sockets.push_back(q.socket);
    }
    for (udp::socket* socket : sockets) {
        error_code ignored;
        // Without this, the synchronous receive_from in drain would block the thread, and the
        // coroutines on it, once a socket is empty.
        socket->non_blocking(true, ignored);
    }
    std::array<std::byte, largest_datagram> buffer{};
    for (int r = 0; r < rounds && batch.open > 0; ++r) {
        for (std::size_t i = 0; i < questions.size(); ++i) {
            if (questions[i].reply) continue;
            const auto bytes = datagram_of(batch, i);
            auto [error, sent] = co_await questions[i].socket->async_send_to(asio::buffer(bytes), questions[i].to,
                                                                             as_value);
            if (error) {
                BRINDEL_DEBUG_LIMITED(walker, "Question to {} not sent: {}", questions[i].to.address().to_string(),
                                      error.message());
                // The question stays open and uncounted, so the next round, if there is one, tries
                // it again.
                continue;
            }
            ++batch.counts.sent;
        }
        // The sockets share one deadline: 3 rounds of 1 s wait about 3 s in total, however many
        // sockets there are.
        const Clock::time_point deadline = Clock::now() + round;
        for (udp::socket* socket : sockets) {
            while (unanswered_on(batch, socket) && Clock::now() < deadline) {
                Received received;
                co_await first_of(receive_into(*socket, buffer, received), sleep_until(deadline));
                if (!received.done || received.error) continue;
                take(batch, *socket, std::span<const std::byte>(buffer.data(), received.size), received.from);
            }
            drain(batch, *socket);
        }
    }
    co_return batch.counts;
}

}  // namespace brindel
