#include "metrics/metrics_server.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "log_capture.hpp"
#include "metrics/metrics_text.hpp"
#include "wire/socket_utils.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Every log line of the test process at INFO and above; DEBUG stays off, as by default.
[[maybe_unused]] const auto* const captured_log =
    ::testing::AddGlobalTestEnvironment(new test::CaptureLogs("info"));

// Never negative, because poll takes a negative timeout as "wait forever". A deadline already past
// gives 0, and poll then just looks and returns.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One client connection to 127.0.0.1 made with plain system calls, so that
// the test controls every byte and every wait is bounded.
class Client {
public:
    // A colon in `ip` selects IPv6. A failed connect is kept in connect_error() and is no test
    // failure here, since one test waits for a connection to be refused.
    explicit Client(unsigned short port, const char* ip = "127.0.0.1") {
        const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_NE(fd_, -1);
        int result = -1;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip, &a.sin6_addr);
            result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, ip, &a.sin_addr);
            result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
        // errno is saved before the fcntl calls below can overwrite it. The socket turns
        // non-blocking only after connecting, so connect gives its final result here instead of
        // EINPROGRESS.
        connect_error_ = result == 0 ? 0 : errno;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Client() { close(); }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int connect_error() const { return connect_error_; }
    // Resetting fd_ lets the destructor run after an explicit close without closing a number that
    // may since belong to another socket. closed_ is left alone: it tells what the peer did.
    void close() {
        if (fd_ != -1) ::close(fd_);
        fd_ = -1;
    }

    // Sends all of `bytes`, or as much as the peer takes before `timeout` or an error.
    std::size_t send(std::string_view bytes, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a send to a closed connection fail with an error; without it
            // SIGPIPE would end the whole test process.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
                // The socket buffer is full, so wait for room, but not past the deadline that
                // covers the whole call. Giving up leaves a short count for the caller to see.
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
            } else {
                break;
            }
        }
        return sent;
    }

    // Reads what arrives until `done(received)` holds, the peer closes, or `timeout`.
    template <class Done>
    void read(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        // `done` is asked before the socket is read, so bytes left over from an earlier call can
        // satisfy it without any waiting.
        while (!closed_ && !done(received_)) {
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                received_.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) {
                // A return of 0 is an orderly close. Errors such as a reset count as closed too,
                // since nothing more can arrive.
                closed_ = true;
            } else {
                pollfd p{fd_, POLLIN, 0};
                // Reached only once the socket is drained, so even a timeout of 0 reads all that
                // has already arrived. wait_until_closed relies on this.
                if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return;
            }
        }
    }

    // Reads until the peer closes or `timeout`; true when it closed.
    bool wait_closed(std::chrono::milliseconds timeout = 20s) {
        // The condition never holds, so this reads to the end. What arrived stays in received_,
        // where tests check that nothing unexpected came before the close.
        read([](const std::string&) { return false; }, timeout);
        return closed_;
    }

    // Reads one whole response (headers, then a body of its Content-Length)
    // and takes it from what was received; empty if none came in time.
    std::string response(std::chrono::milliseconds timeout = 20s) {
        // 0 means that the header is not complete yet. A complete one gives at least 4, so the
        // length is worked out once and then kept.
        std::size_t length = 0;
        read([&](const std::string& data) {
            if (length == 0) length = response_length(data);
            return length != 0 && data.size() >= length;
        }, timeout);
        // After a timeout or an early close the partial bytes stay in received_ for the test to
        // look at.
        if (length == 0 || received_.size() < length) return {};
        std::string r = received_.substr(0, length);
        // Bytes past this response belong to the next one on a pipelined connection and must be
        // kept.
        received_.erase(0, length);
        return r;
    }

    int fd() const { return fd_; }
    const std::string& received() const { return received_; }
    bool closed() const { return closed_; }

private:
    // The length of the response that `data` begins with, once its header is complete.
    static std::size_t response_length(const std::string& data) {
        const auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        std::size_t body = 0;
        // The field must stand before the blank line, or it could be taken from the body or from a
        // following response. Without one the body counts as empty.
        if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < end) {
            body = std::stoul(data.substr(at + 16));
        }
        // With the blank line at 120 and a Content-Length of 92, the response is 120 + 4 + 92 =
        // 216 bytes long.
        return end + 4 + body;
    }

    int fd_ = -1;
    // 0 when connected, otherwise the errno of the connect.
    int connect_error_ = 0;
    // Bytes read from the socket that response() has not taken yet.
    std::string received_;
    // Set by read() when the peer is gone; after that read() no longer touches the socket.
    bool closed_ = false;
};

constexpr std::string_view scrape_request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The page every test server renders: one counter that counts the scrapes.
std::string page(std::uint64_t scrapes) {
    std::string out;
    // The default server page and the expected text both come from this function, so these tests
    // check how pages are served and not how the writer formats them.
    MetricsWriter w(out);
    w.counter_family("test_scrapes_total", "Scrapes so far.");
    w.sample({{"role", "test"}}, scrapes);
    return out;
}

// The fields and their order are part of the comparison. No Connection field is included, so an
// answer that carries one has to be spelled out in its test.
std::string ok_response(const std::string& body, std::string_view version = "1.1") {
    return "HTTP/" + std::string(version) +
           " 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits until at least `count` of `clients` have been closed by the server,
// or `timeout`; returns how many have been.
std::size_t wait_until_closed(std::vector<std::unique_ptr<Client>>& clients, std::size_t count,
                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Both lists are rebuilt in each round without the closed clients, so that fds[i] and
        // open[i] stand for the same connection.
        std::vector<pollfd> fds;
        std::vector<Client*> open;
        for (auto& c : clients) {
            if (c->closed()) continue;
            fds.push_back({c->fd(), POLLIN, 0});
            open.push_back(c.get());
        }
        // With 1000 clients and 32 still open, 968 have been closed.
        if (clients.size() - open.size() >= count) return clients.size() - open.size();
        if (::poll(fds.data(), fds.size(), remaining_ms(deadline)) <= 0) return clients.size() - open.size();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // An event may be an answer and not yet a close, so the client reads what is there and
            // decides. Left unread, the same bytes would make each following poll return at once.
            if (fds[i].revents != 0) open[i]->wait_closed(0ms);
        }
    }
}

// The headers and body of the responses the server writes for errors.
constexpr std::string_view bad_request =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 12\r\n\r\nBad Request\n";
constexpr std::string_view too_large =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 32\r\n\r\nRequest Header Fields Too Large\n";
// Here Connection: close comes last, while the two answers above have it right after the status
// line. The comparisons are exact, so the order matters.
constexpr std::string_view busy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\nToo many connections\n";

// A server on 127.0.0.1, port 0, whose loop runs on a thread of its own.
class metrics_server : public ::testing::Test {
protected:
    // Starts the server that the helpers below use through server_, so it has to come before
    // scrape(). An empty `render` selects the numbered page.
    void start(MetricsLimits limits = {}, std::function<void(std::string&)> render = {}) {
        if (!render) {
            // Runs on the loop's thread while the test thread reads the same members, which is why
            // both are atomic.
            render = [this](std::string& body) {
                render_thread_ = std::this_thread::get_id();
                body += page(++scrapes_);
            };
        }
        auto server =
            start_metrics_server(loop_, tcp::endpoint(make_address("127.0.0.1"), 0), std::move(render), limits);
        ASSERT_TRUE(server.ok()) << server.error();
        server_.emplace(std::move(server.value()));
        ASSERT_NE(server_->port(), 0);
    }

    // The server goes first, while its loop still runs. The work guard keeps run() from returning
    // by itself, so the loop must be stopped before the join, or the join would hang. A test that
    // never called start() has an empty server_, for which reset() does nothing.
    void TearDown() override {
        server_.reset();
        loop_.stop();
        thread_.join();
    }

    // One scrape on a new connection; empty when the server did not answer in time.
    std::string scrape() {
        // The connection lasts for this one scrape: the client's destructor closes it on return.
        Client c(server_->port());
        c.send(scrape_request);
        return c.response();
    }

    // Scrapes until the server answers 200, for at most `timeout`.
    bool scrape_succeeds_within(std::chrono::milliseconds timeout) {
        // The deadline is checked between attempts, so one begun just before it can still take the
        // 20 s that response() allows.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (scrape().starts_with("HTTP/1.1 200 OK\r\n")) return true;
        }
        return false;
    }

    // The order of these members matters: the loop and its work guard must exist before the thread
    // calls run(), which would return at once if it found no work. The members after the thread
    // are reached from the loop only through a render callback, which start() installs later.
    boost::asio::io_context loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{loop_.get_executor()};
    std::thread thread_{[this] { loop_.run(); }};
    std::optional<MetricsServer> server_;
    std::atomic<std::uint64_t> scrapes_{0};
    std::atomic<std::thread::id> render_thread_{};
};

TEST_F(metrics_server, scrape_returns_the_rendered_body_from_the_loop) {
    start();
    // Two scrapes in a row give pages 1 and 2, so at this level each scrape is rendered anew.
    EXPECT_EQ(scrape(), ok_response(page(1)));
    EXPECT_EQ(scrape(), ok_response(page(2)));
    EXPECT_EQ(render_thread_.load(), thread_.get_id());
}

TEST_F(metrics_server, paths_and_methods) {
    start();
    struct Case {
        const char* request;
        std::string response;
    };
    // The query is ignored, but the path must match in full: neither /metricsx nor /metrics/ is
    // served. HEAD is refused like POST, and that answer has a body as well.
    const Case cases[] = {
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", ok_response(page(1))},
        {"GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 92\r\n\r\n"
         "<html><head><title>brindel</title></head><body><a href=\"/metrics\">Metrics</a></body></html>\n"},
        {"GET /metricsx HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\nNot Found\n"},
        {"GET /metrics/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\nNot Found\n"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET\r\n"
         "Content-Length: 19\r\n\r\nMethod Not Allowed\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET\r\n"
         "Content-Length: 19\r\n\r\nMethod Not Allowed\n"},
    };
    // All on one connection: none of these answers ends it.
    Client c(server_->port());
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.request);
        // One request at a time, so an answer that was too long or too short would also spoil the
        // comparison of the next case.
        c.send(cs.request);
        EXPECT_EQ(c.response(), cs.response);
    }
    EXPECT_FALSE(c.closed());
}

TEST_F(metrics_server, keep_alive_answers_pipelined_scrapes_and_connection_close_ends_it) {
    start();
    Client c(server_->port());
    // Both requests go out in one send, so the server must keep the bytes after the first request
    // and answer in order.
    c.send(std::string(scrape_request) + std::string(scrape_request));
    EXPECT_EQ(c.response(), ok_response(page(1)));
    EXPECT_EQ(c.response(), ok_response(page(2)));
    c.send("GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
    // An answer that ends the connection says so, with the field placed before Content-Type.
    EXPECT_EQ(c.response(), "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
                                std::to_string(page(3).size()) + "\r\n\r\n" + page(3));
    EXPECT_TRUE(c.wait_closed());
    // response() has taken the last answer, so anything left here would have been sent after it.
    EXPECT_EQ(c.received(), "");
}

TEST_F(metrics_server, http_1_0_is_answered_in_kind_and_closed) {
    start();
    Client c(server_->port());
    c.send("GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.response(), ok_response(page(1), "1.0"));
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(metrics_server, quiet_connections_do_not_block_a_scrape_and_are_closed_after_the_timeout) {
    // Long enough for a scrape on a loaded machine: every scrape must be done within it.
    constexpr auto timeout = 1s;
    start({.timeout = timeout});
    struct Case {
        const char* what;
        std::string sent;
    };
    // The scrape case must stay last: quiet.back() below takes its answer, which leaves that
    // connection idle and its buffer empty.
    const Case cases[] = {
        {"nothing", ""},
        {"half a request line", "GET /metr"},
        {"a header without its end", "GET /metrics HTTP/1.1\r\nHost: x\r\n"},
        {"one scrape, then nothing on the open connection", std::string(scrape_request)},
    };
    // Taken before the first connection is made, so the time measured below can only be longer
    // than what the server counted.
    const auto before = Clock::now();
    std::vector<std::unique_ptr<Client>> quiet;
    for (const Case& c : cases) {
        quiet.push_back(std::make_unique<Client>(server_->port()));
        quiet.back()->send(c.sent);
    }
    EXPECT_TRUE(quiet.back()->response().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(scrape().starts_with("HTTP/1.1 200 OK\r\n"));
    for (std::size_t i = 0; i < quiet.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(quiet[i]->wait_closed());
        EXPECT_GE(Clock::now() - before, timeout);
        // Connections that time out are closed without an answer, even those with half a request.
        EXPECT_EQ(quiet[i]->received(), "");
    }
}

TEST_F(metrics_server, a_client_that_does_not_read_its_response_is_given_up_after_the_timeout) {
    // Far more than the socket buffers of both ends hold, for the first scrape only.
    const std::string big(32 << 20, '#');
    // A plain bool is enough, since it is used only inside the callback, on the loop's thread.
    bool first = true;
    start({.timeout = 1s, .max_connections = 1}, [&](std::string& body) {
        body += first ? big : page(1);
        first = false;
    });
    Client stuck(server_->port());
    stuck.send(scrape_request);
    // With room for one connection, a second scrape is answered only once the
    // server has given up writing to the first one.
    EXPECT_TRUE(scrape_succeeds_within(30s));
    EXPECT_TRUE(stuck.wait_closed());
    // The client now reads what the buffers still held and then meets the close. Less than 32 MiB
    // shows that the answer was cut off.
    EXPECT_LT(stuck.received().size(), big.size());
}

TEST_F(metrics_server, request_header_over_the_limit_is_refused) {
    // A timeout of 60 s is longer than the waits for a close below, so those closes come from the
    // size limit and not from the timer.
    start({.timeout = 60s, .max_header_bytes = 8192});
    const auto request_of = [](std::size_t size) {
        std::string r = "GET /metrics HTTP/1.1\r\nX-Filler: ";
        // Fills the request up to exactly `size` bytes: the start takes 33 and the end 4, so for
        // 8000 there are 7963 letters. A size under 37 would make the unsigned subtraction wrap.
        r.append(size - r.size() - 4, 'a');
        return r + "\r\n\r\n";
    };
    {
        SCOPED_TRACE("just under the limit");
        Client c(server_->port());
        c.send(request_of(8000));
        EXPECT_EQ(c.response(), ok_response(page(1)));
    }
    {
        SCOPED_TRACE("just over the limit, sent at once");
        Client c(server_->port());
        c.send(request_of(9000));
        EXPECT_EQ(c.response(), too_large);
        EXPECT_TRUE(c.wait_closed());
    }
    {
        SCOPED_TRACE("a megabyte");
        Client c(server_->port());
        c.send(request_of(1 << 20));
        // The server may reset a connection that still holds unread bytes, and
        // the client may then lose the answer: a close is all that is sure.
        EXPECT_TRUE(c.wait_closed());
        // An answer may be missing, but one that did arrive must be the whole 431 and nothing
        // else.
        if (!c.received().empty()) {
            EXPECT_EQ(c.received(), too_large);
        }
    }
    EXPECT_TRUE(scrape_succeeds_within(20s));
}

TEST_F(metrics_server, garbage_gets_400_or_a_close) {
    start({.timeout = 60s});
    // A fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& ch : noise) ch = static_cast<char>(random());
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The strings with zero bytes need an explicit length. Without the 11, the hello would end at
    // its fifth byte, which is zero.
    const Case cases[] = {
        {"random bytes", noise},
        {"a TLS client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"a line without a version", "HELLO WORLD\r\n\r\n"},
        {"an unknown version", "GET /metrics HTTP/9.9\r\n\r\n"},
        {"a field without a colon", "GET /metrics HTTP/1.1\r\nBad Field\r\n\r\n"},
        {"a body on GET", "GET /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"},
        {"a bad content length", "GET /metrics HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
        {"zero bytes", std::string(64, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(server_->port());
        client.send(c.bytes);
        EXPECT_TRUE(client.wait_closed());
        if (!client.received().empty()) {
            EXPECT_EQ(client.received(), bad_request);
        }
    }
    // Still page 1: none of the cases above got as far as rendering.
    EXPECT_EQ(scrape(), ok_response(page(1)));
}

TEST_F(metrics_server, a_thousand_connections_leave_at_most_the_limit_open) {
    constexpr std::size_t connections = 1000;
    constexpr std::size_t limit = 32;
    // Must come before the limit is read, so that the check below sees the raised value.
    raise_open_files_limit();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of a connection live in this process. The clients need 1000 descriptors, and the
    // rest is room for the server's side and whatever else is open: 1000 + 64 + 64 = 1128.
    if (files.rlim_cur < connections + 2 * limit + 64) GTEST_SKIP() << "the open-files limit is " << files.rlim_cur;

    start({.timeout = 60s, .max_connections = limit});
    // Earlier tests have logged into the same capture, so only the lines after this point are
    // compared.
    const std::size_t lines_before = test::LogCapture::get().lines().size();
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<Client>(server_->port()));
        ASSERT_EQ(clients.back()->connect_error(), 0) << "connection " << i;
    }
    // With 1000 connections and 32 places, at least 968 must be closed.
    EXPECT_GE(wait_until_closed(clients, connections - limit, 30s), connections - limit);
    for (auto& c : clients) {
        // A refused connection gets either the 503 or a bare close; the test accepts both, but no
        // other bytes.
        if (c->closed() && !c->received().empty()) {
            EXPECT_EQ(c->received(), busy);
        }
    }
    // Closes the clients that still hold places, so that the scrape below can get one.
    clients.clear();
    EXPECT_TRUE(scrape_succeeds_within(20s));
    // One warning for the whole flood, none per connection.
    const auto lines = test::LogCapture::get().lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()),
              std::vector<std::string>{" WARN brindel::metrics: Metrics connections over the limit of 32 refused: 1"});
}

TEST_F(metrics_server, idle_connections_give_way_to_a_new_one_oldest_first) {
    // Far more than the socket buffers of both ends hold, for the first scrape only.
    const std::string big(32 << 20, '#');
    std::atomic<std::uint64_t> scrapes{0};
    start({.timeout = 60s, .max_connections = 3}, [&](std::string& body) {
        body += ++scrapes == 1 ? big : page(scrapes);
    });
    // A reader that does not read: its answer is in progress, so it keeps its place.
    Client stuck(server_->port());
    stuck.send(scrape_request);
    stuck.read([](const std::string& data) { return !data.empty(); }, 20s);
    ASSERT_FALSE(stuck.received().empty());
    Client older(server_->port());
    older.send(scrape_request);
    ASSERT_EQ(older.response(), ok_response(page(2)));
    Client newer(server_->port());
    newer.send(scrape_request);
    ASSERT_EQ(newer.response(), ok_response(page(3)));

    Client latest(server_->port());
    latest.send(scrape_request);
    EXPECT_EQ(latest.response(), ok_response(page(4)));
    EXPECT_TRUE(older.wait_closed());
    EXPECT_EQ(older.received(), "");
    newer.send(scrape_request);
    EXPECT_EQ(newer.response(), ok_response(page(5)));
    EXPECT_EQ(stuck.response(60s), ok_response(big));
}

// The most the resident memory may grow while the connections are held, in
// KiB. Under the sanitizers every allocation carries shadow memory and red
// zones (and the address sanitizer keeps freed blocks in quarantine), which
// grows it to some 5.8 MiB (ASan) and 4.3 MiB (TSan) where 4 MiB hold
// without; the bound is scaled by four for them, which still catches a
// server that keeps the 64 MiB the endless header sends.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t rss_growth_bound_kib = 4 * 4096;
#else
constexpr std::size_t rss_growth_bound_kib = 4096;
#endif

// The resident memory of this process, in KiB.
std::size_t resident_kib() {
    // Gives 0 when the file cannot be opened or has no such line.
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

TEST_F(metrics_server, a_scrape_is_answered_while_a_thousand_idle_connections_and_an_endless_header_are_held) {
    constexpr std::size_t idle_count = 1000;
    // Far more than the socket buffers of both ends hold: the server must stop taking it.
    constexpr std::size_t header_bytes = 64 << 20;
    raise_open_files_limit();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * idle_count + 64) GTEST_SKIP() << "the open-files limit is " << files.rlim_cur;

    start({.timeout = 60s});
    EXPECT_EQ(scrape(), ok_response(page(1)));
    const std::size_t rss_before = resident_kib();
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < idle_count; ++i) {
        idle.push_back(std::make_unique<Client>(server_->port()));
        ASSERT_EQ(idle.back()->connect_error(), 0) << "connection " << i;
    }
    // A header that never ends, sent for as long as the server takes it.
    Client endless(server_->port());
    std::atomic<std::size_t> header_sent{0};
    std::thread sender([&] {
        std::string chunk = "GET /metrics HTTP/1.1\r\nX-Filler: ";
        chunk.resize(64 << 10, 'a');
        while (header_sent < header_bytes) {
            const std::size_t n = endless.send(chunk, 20s);
            header_sent += n;
            if (n < chunk.size()) break;
            chunk.assign(chunk.size(), 'a');
        }
    });

    const auto asked = Clock::now();
    Client scraper(server_->port());
    scraper.send(scrape_request);
    EXPECT_EQ(scraper.response(), ok_response(page(2)));
    const auto answered_after = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked);
    RecordProperty("scrape_us", std::to_string(answered_after.count()));
    const std::size_t rss_after = resident_kib();
    RecordProperty("rss_growth_kib", std::to_string(rss_after - std::min(rss_after, rss_before)));
    sender.join();

    // Only the newest idle connections can still be held; the server closed the others.
    EXPECT_GE(wait_until_closed(idle, idle_count - 32, 30s), idle_count - 32);
    for (std::size_t i = 0; i + 32 < idle_count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(idle[i]->closed());
        EXPECT_EQ(idle[i]->received(), "");
    }
    EXPECT_TRUE(endless.wait_closed());
    EXPECT_LT(header_sent.load(), header_bytes);
    // A place costs a header buffer and a coroutine, never the bytes a client sends, nor a buffer per connection ever made.
    EXPECT_LT(rss_after, rss_before + rss_growth_bound_kib) << "resident memory grew from " << rss_before << " KiB to " << rss_after
                                            << " KiB";
}

TEST_F(metrics_server, stop_closes_the_listener_and_every_connection) {
    start({.timeout = 60s});
    // Sends nothing, so its close below can come only from stop(), the timeout being 60 s.
    Client quiet(server_->port());
    EXPECT_EQ(scrape(), ok_response(page(1)));
    // Kept in a variable because the port is still needed after the server has stopped.
    const unsigned short port = server_->port();
    server_->stop();  // from this thread, not the loop's
    EXPECT_TRUE(quiet.wait_closed());
    // Refusal need not be immediate once stop() has returned, so new connections are tried until
    // one is refused or 20 s have passed. Each trial client is gone at the end of its statement.
    const auto deadline = Clock::now() + 20s;
    int error = 0;
    while (Clock::now() < deadline && error != ECONNREFUSED) error = Client(port).connect_error();
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST_F(metrics_server, bind_failure_names_the_address) {
    boost::asio::io_context other;
    // Holds the port for the whole test, so the bind below has to fail. The acceptor listens from
    // its constructor on, and its own loop need not run.
    tcp::acceptor taken(other, tcp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = taken.local_endpoint().port();
    // The render callback can be empty because the start fails before a page could be asked for.
    auto server = start_metrics_server(loop_, tcp::endpoint(make_address("127.0.0.1"), port), {});
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error(), "Failed to bind metrics address 127.0.0.1:" + std::to_string(port) +
                                  ": Address already in use");
}

TEST_F(metrics_server, serves_on_ipv6_loopback) {
    // Started directly because start() binds to 127.0.0.1. The server is a local here and is
    // destroyed before TearDown stops the loop.
    auto server = start_metrics_server(loop_, tcp::endpoint(make_address("::1"), 0),
                                       [](std::string& body) { body += page(9); });
    // A host without IPv6 cannot bind ::1, which is no failure of the server.
    if (!server.ok()) GTEST_SKIP() << server.error();
    Client c(server.value().port(), "::1");
    c.send(scrape_request);
    EXPECT_EQ(c.response(), ok_response(page(9)));
}

}  // namespace
}  // namespace brindel
