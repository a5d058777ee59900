#pragma once
// Sockets for the walker's flows that must be new to the firewall (the
// filtering check, the state timeout): each bound to a local port that no
// socket of this set, nor the probe, has had, and all kept open until the
// set goes, so that the system cannot hand a port out twice and no state
// an earlier flow left in the firewall helps a later one. What the flows send
// is their callers'.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.hpp"

namespace brindel {

class FreshSockets {
public:
    // Sockets on `executor` bound to `address` (port 0: the system's choice),
    // never on one of the ports of `avoid` (the probe's).
    FreshSockets(boost::asio::any_io_executor executor, boost::asio::ip::address address,
                 std::vector<std::uint16_t> avoid);

    // A new socket, or "<what> socket error: ..." when none can be made.
    Result<boost::asio::ip::udp::socket*> open(const char* what);

    // The sockets made so far, those set aside for their port included.
    std::size_t count() const { return sockets_.size(); }

private:
    boost::asio::any_io_executor executor_;
    boost::asio::ip::address address_;
    std::vector<std::uint16_t> used_;
    std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> sockets_;
};

}  // namespace brindel
