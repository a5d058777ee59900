#include "metrics/metrics_server.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"

namespace brindel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view metrics_target = "brindel::metrics";
constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view index_page =
    "<html><head><title>brindel</title></head><body><a href=\"/metrics\">Metrics</a></body></html>\n";

// How long the accept loop rests after a failure that an immediate retry
// would meet again (out of descriptors or memory), instead of spinning.
constexpr auto accept_backoff = 100ms;

// How often a repeated warning may be written.
constexpr auto warning_period = 60s;

std::string address_text(const tcp::endpoint& address) {
    return endpoint_text(asio::ip::udp::endpoint(address.address(), address.port()));
}

// A warning that may repeat for every connection of a flood: written the
// first time, then at most once a period, with how many times it happened since.
class RepeatedWarning {
public:
    template <class Write>
    void note(Write write) {
        ++count_;
        const auto now = Clock::now();
        if (now < next_) return;
        write(count_);
        count_ = 0;
        next_ = now + warning_period;
    }

private:
    Clock::time_point next_{};
    std::uint64_t count_ = 0;
};

}  // namespace

namespace detail {

// One accepted connection, from its accept to the end of its task.
struct MetricsConnection {
    explicit MetricsConnection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // From the moment a whole request has been read until its response is written.
    bool answering = false;
    // Closed by the server (it stops, or needed the place); the task ends when it next wakes.
    bool closed = false;
    // When the connection began to wait for its request, or began the answer.
    Clock::time_point since = Clock::now();
};

struct MetricsServerState {
    MetricsServerState(asio::io_context& io, std::function<void(std::string&)> r, MetricsLimits l)
        : loop(io), acceptor(io), backoff(io), render(std::move(r)), limits(l) {}

    // Closes everything; the pending operations end with operation_aborted.
    void close_all() {
        if (stopped) return;
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        backoff.cancel();
        for (MetricsConnection& c : connections) close(c);
    }

    void close(MetricsConnection& c) {
        if (c.closed) return;
        c.closed = true;
        --held;
        c.stream.close();
    }

    // Closes the connection that gives way to a new one: the one that has
    // waited longest for a request, or, when every one is being answered, the
    // one whose answer began first (a reader that does not read).
    void make_room() {
        MetricsConnection* victim = nullptr;
        for (MetricsConnection& c : connections) {
            if (c.closed) continue;
            if (victim == nullptr || (victim->answering && !c.answering) ||
                (victim->answering == c.answering && c.since < victim->since)) {
                victim = &c;
            }
        }
        if (victim != nullptr) close(*victim);
    }

    asio::io_context& loop;
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    std::function<void(std::string&)> render;
    const MetricsLimits limits;
    bool stopped = false;
    // Every connection whose task has not ended; a list, so that each task keeps its place.
    std::list<MetricsConnection> connections;
    // The connections of the list not yet closed.
    std::size_t held = 0;
    RepeatedWarning refused;
    RepeatedWarning accept_failed;
};

}  // namespace detail

namespace {

using State = detail::MetricsServerState;
using Connection = detail::MetricsConnection;

// Gives the connection's place in the list back when its task ends.
class ConnectionEntry {
public:
    ConnectionEntry(std::shared_ptr<State> state, std::list<Connection>::iterator at)
        : state_(std::move(state)), at_(at) {}
    ConnectionEntry(ConnectionEntry&& other) noexcept : state_(std::move(other.state_)), at_(other.at_) {}
    ConnectionEntry& operator=(ConnectionEntry&&) = delete;
    ~ConnectionEntry() {
        if (!state_) return;
        if (!at_->closed) --state_->held;
        state_->connections.erase(at_);
    }
    State& state() const { return *state_; }
    Connection& connection() const { return *at_; }

private:
    std::shared_ptr<State> state_;
    std::list<Connection>::iterator at_;
};

using Response = http::response<http::string_body>;

void set_text(Response& response, http::status status, std::string_view content_type, std::string_view text) {
    response.result(status);
    response.set(http::field::content_type, content_type);
    response.body().assign(text);
}

// Makes `response` a fresh one that keeps the capacity of its body, the
// connection's own buffer, reused from scrape to scrape.
void reset(Response& response) {
    std::string body = std::move(response.body());
    response = {};
    response.body() = std::move(body);
}

// Fills `response` for a request that parsed.
void answer(State& state, const http::request<http::empty_body>& request, Response& response) {
    reset(response);
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method() != http::verb::get) {
        set_text(response, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method Not Allowed\n");
        response.set(http::field::allow, "GET");
    } else if (path == "/metrics") {
        response.result(http::status::ok);
        response.set(http::field::content_type, metrics_content_type);
        response.body().clear();
        state.render(response.body());
    } else if (path == "/") {
        set_text(response, http::status::ok, "text/html; charset=utf-8", index_page);
    } else {
        set_text(response, http::status::not_found, "text/plain; charset=utf-8", "Not Found\n");
    }
    response.prepare_payload();
}

// The status that answers a failed read, or none when the connection is
// simply closed (the peer left, went quiet for too long, or the server stops).
std::optional<http::status> status_for(const boost::system::error_code& error) {
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        return http::status::request_header_fields_too_large;
    }
    // Every other failure of the parser means the bytes are not a request we take.
    if (error.category() == http::make_error_code(http::error::end_of_stream).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        return http::status::bad_request;
    }
    return std::nullopt;
}

Task serve_connection(TaskId, ConnectionEntry entry) {
    State& state = entry.state();
    Connection& connection = entry.connection();
    if (connection.closed) co_return;
    beast::tcp_stream& stream = connection.stream;
    // A request's header never needs more than its limit; the slack holds
    // the start of a pipelined next request.
    beast::flat_buffer buffer(state.limits.max_header_bytes + 1024);
    Response response;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(state.limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
        stream.expires_after(state.limits.timeout);
        auto [read_error, read_bytes] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (connection.closed) co_return;
        if (read_error) {
            const auto status = status_for(read_error);
            BRINDEL_DEBUG(metrics_target, "Metrics connection closed: {}", read_error.message());
            if (!status) co_return;
            reset(response);
            response.version(11);
            response.keep_alive(false);
            set_text(response, *status, "text/plain; charset=utf-8",
                     *status == http::status::bad_request ? "Bad Request\n" : "Request Header Fields Too Large\n");
            response.prepare_payload();
        } else {
            answer(state, parser.get(), response);
        }
        connection.answering = true;
        connection.since = Clock::now();
        stream.expires_after(state.limits.timeout);
        auto [write_error, write_bytes] =
            co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (connection.closed) co_return;
        connection.answering = false;
        connection.since = Clock::now();
        if (write_error || !response.keep_alive()) break;
    }
    // Ends the response with a FIN rather than a reset where the client has sent nothing more.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Whether an accept failure is about one connection (the client left
// before it was taken), so that the next accept may follow at once.
bool failure_of_one_connection(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::try_again || error == asio::error::interrupted;
}

Task accept_connections(TaskId, std::shared_ptr<State> state) {
    for (;;) {
        auto [error, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (state->stopped) co_return;
        if (error) {
            if (failure_of_one_connection(error)) continue;
            // Named apart: a lambda may not capture a structured binding before C++20's clang 16.
            const std::string why = error.message();
            state->accept_failed.note([&](std::uint64_t times) {
                BRINDEL_WARN(metrics_target, "Failed to accept metrics connections ({} times): {}", times, why);
            });
            state->backoff.expires_after(accept_backoff);
            co_await state->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            if (state->stopped) co_return;
            continue;
        }
        // A new connection always gets a place, so that clients who hold
        // theirs and send nothing cannot keep a scrape out.
        if (state->held >= std::max<std::size_t>(state->limits.max_connections, 1)) {
            state->make_room();
            state->refused.note([&](std::uint64_t times) {
                BRINDEL_WARN(metrics_target, "Metrics connections over the limit of {} refused: {}",
                             state->limits.max_connections, times);
            });
        }
        const auto at = state->connections.emplace(state->connections.end(), std::move(socket));
        ++state->held;
        spawn_call_on(state->loop, &serve_connection, ConnectionEntry(state, at));
    }
}

}  // namespace

MetricsServer& MetricsServer::operator=(MetricsServer&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
        local_ = other.local_;
    }
    return *this;
}

MetricsServer::~MetricsServer() { stop(); }

void MetricsServer::stop() {
    if (!state_) return;
    const auto executor = state_->loop.get_executor();
    asio::dispatch(executor, [state = std::move(state_)] { state->close_all(); });
}

Result<MetricsServer> start_metrics_server(asio::io_context& loop, const tcp::endpoint& address,
                                           std::function<void(std::string& body)> render, MetricsLimits limits) {
    if (!render) render = [](std::string&) {};
    auto state = std::make_shared<State>(loop, std::move(render), limits);
    tcp::acceptor& acceptor = state->acceptor;
    boost::system::error_code error;
    acceptor.open(address.protocol(), error);
    // Lets a restarted program bind again while connections of the last one linger in TIME_WAIT.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(address, error);
    if (error) {
        return Result<MetricsServer>::failure("Failed to bind metrics address " + address_text(address) + ": " +
                                              error.message());
    }
    acceptor.listen(tcp::socket::max_listen_connections, error);
    tcp::endpoint local;
    if (!error) local = acceptor.local_endpoint(error);
    if (error) {
        return Result<MetricsServer>::failure("Failed to listen on metrics address " + address_text(address) + ": " +
                                              error.message());
    }
    spawn_call_on(loop, &accept_connections, state);
    return MetricsServer(std::move(state), local);
}

}  // namespace brindel
