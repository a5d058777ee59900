#pragma once
// The walker's target probe: learns the bouncer's address and port range by
// sending one probe a second to the bouncer's base port until a reply with
// the key and the probe's own payload arrives. Walking the range is the
// sessions' business (walker_session.hpp).

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "runtime/result.hpp"

namespace brindel {

// What a successful probe learned: the address it reached and the bouncer's port range.
struct ProbeOutcome {
    boost::asio::ip::address address;
    std::uint16_t low = 0;
    std::uint16_t high = 0;
};

// How many probes go unanswered before one warning says what to check.
inline constexpr int probes_before_warning = 5;

// Probes `destination` ("host:port") every `period` until a reply with the key
// and the probe's payload arrives; fails only when the probe socket cannot be
// bound or connected ("Probe bind() error: ..." or "Probe connect() error: ...").
// The probe socket takes the family of the destination's address.
boost::asio::awaitable<Result<ProbeOutcome>> probe_target(std::string destination, std::uint64_t key,
                                                          std::chrono::steady_clock::duration period);

}  // namespace brindel
