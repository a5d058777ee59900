#pragma once
// The HTTP endpoint that Prometheus scrapes: GET /metrics answers with the
// text that the caller's render function writes, on one loop, with bounded
// requests, time and connections so that no client can hold it up: a new
// connection always finds a place, taken from an idle one. What the text says
// is the caller's business; metrics_text.hpp writes the format.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/result.hpp"

namespace brindel {

// The bounds that keep a hostile or broken client from holding the endpoint up.
struct MetricsLimits {
    // How long a client may take to send one whole request (an open
    // keep-alive connection waits this long for its next one) or to take one response.
    std::chrono::milliseconds timeout{5000};
    // The largest request line and header fields; a larger request gets 431 and is closed.
    std::size_t max_header_bytes = 8192;
    // Connections held at once. One more takes the place of the connection
    // that has waited longest for a request, which is closed; only when every
    // one is being answered does the oldest answer give way.
    std::size_t max_connections = 32;
};

namespace detail {
struct MetricsServerState;
}

// A running metrics endpoint. It stops, closing its listening socket and every
// connection, on stop() or destruction; it must go before the loop it runs on.
class MetricsServer {
public:
    MetricsServer(MetricsServer&& other) noexcept = default;
    // Stops this server, then takes over the other one.
    MetricsServer& operator=(MetricsServer&& other) noexcept;
    ~MetricsServer();

    // The address the server listens on, with the port the system chose for a port 0 bind.
    const boost::asio::ip::tcp::endpoint& local_endpoint() const { return local_; }
    unsigned short port() const { return local_.port(); }

    // Closes the listening socket and every connection. From the loop's own
    // thread that happens at once, from another thread as soon as the loop gets to it.
    void stop();

private:
    friend Result<MetricsServer> start_metrics_server(boost::asio::io_context&, const boost::asio::ip::tcp::endpoint&,
                                                      std::function<void(std::string&)>, MetricsLimits);
    MetricsServer(std::shared_ptr<detail::MetricsServerState> state, boost::asio::ip::tcp::endpoint local)
        : state_(std::move(state)), local_(std::move(local)) {}

    std::shared_ptr<detail::MetricsServerState> state_;
    boost::asio::ip::tcp::endpoint local_;
};

// Listens on `address` and serves, on `loop` only: GET /metrics answers 200
// with the body that `render` appends to the empty string it is given (called
// on `loop`, once per scrape); GET / a small page; other paths 404, other
// methods 405, malformed requests 400. Fails with "Failed to bind metrics
// address A: <system error>" (or "Failed to listen on ..."). May be called from any thread.
Result<MetricsServer> start_metrics_server(boost::asio::io_context& loop, const boost::asio::ip::tcp::endpoint& address,
                                           std::function<void(std::string& body)> render, MetricsLimits limits = {});

}  // namespace brindel
