#include "walker/fresh_sockets.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "wire/socket_utils.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A socket that drew a port in use is kept open, so the next draw cannot
// return it; a few draws in a row hitting used ports is a system with
// almost no ports left.
constexpr int draws = 8;

}  // namespace

FreshSockets::FreshSockets(asio::any_io_executor executor, asio::ip::address address, std::vector<std::uint16_t> avoid)
    : executor_(std::move(executor)), address_(std::move(address)), used_(std::move(avoid)) {}

Result<udp::socket*> FreshSockets::open(const char* what) {
    for (int i = 0; i < draws; ++i) {
        Result<udp::socket> made = create_udp_socket(executor_, udp::endpoint(address_, 0), {}, {});
        if (!made) return Result<udp::socket*>::failure(fmt::format("{} socket error: {}", what, made.error()), made.code());
        sockets_.push_back(std::make_unique<udp::socket>(std::move(made.value())));
        boost::system::error_code error;
        const std::uint16_t port = sockets_.back()->local_endpoint(error).port();
        if (error) return Result<udp::socket*>::failure(fmt::format("{} socket error: {}", what, error.message()), error);
        if (std::find(used_.begin(), used_.end(), port) != used_.end()) continue;
        used_.push_back(port);
        return sockets_.back().get();
    }
    return Result<udp::socket*>::failure(fmt::format("{} socket error: no unused local port in {} tries", what, draws));
}

}  // namespace brindel
