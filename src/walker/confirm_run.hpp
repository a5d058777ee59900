#pragma once
// The confirmation of silent ports, on a socket of its own after the walk
// has drained: sends what ConfirmSilent asks for, hands it the replies and
// the ICMP errors the socket's error queue holds, and tells its progress on
// long runs. Which ports, when and what settles them is confirm_silent.hpp's;
// what the outcome means for the verdict is the verdict rule's.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.hpp"
#include "walker/confirm_silent.hpp"

namespace brindel {

// Where the confirmation's tracers go and what they carry.
struct ConfirmTarget {
    // The probe's local address (the socket binds to it) and port (avoided).
    boost::asio::ip::udp::endpoint probe_local;
    boost::asio::ip::address address;
    // The bouncer's range, which every tracer carries.
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    std::uint64_t key = 0;
};

// Confirms `ports` (ascending, at the target) until each is settled or the
// settings' limit has passed; a socket that cannot be made is a failure.
boost::asio::awaitable<Result<ConfirmSilent>> run_confirmation(const ConfirmTarget& target,
                                                               std::vector<std::uint16_t> ports,
                                                               const ConfirmSettings& settings);

}  // namespace brindel
