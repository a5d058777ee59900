#pragma once
// The walker's target probe: learns the bouncer's address and port range by
// sending one probe a second to the bouncer's base port until a reply with
// the key and the probe's own payload arrives, and whether the bouncer
// speaks the wire extension the probe offers. Walking the range is the
// sessions' business (walker_session.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/result.hpp"
#include "wire/extension.hpp"

namespace brindel {

// What the probe offers the bouncer.
struct ProbeOffer {
    // Offer the wire extension: a 64-byte probe. Without it the probe is the
    // plain 32-byte one of earlier versions.
    bool extension = true;
    // What the extended probe asks of the bouncer (ask_* of wire/extension.hpp).
    std::uint16_t asks = 0;
    // The run id of ask_run.
    std::uint64_t run_id = 0;
};

// What a successful probe learned: the address it reached, the bouncer's port
// range, and the extension it answered.
struct ProbeOutcome {
    boost::asio::ip::address address;
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    // The extension version the bouncer answered in; none on the plain wire.
    std::optional<std::uint8_t> extension;
    // The asks it answered.
    std::uint16_t answered = 0;
    // The bouncer's totals, when it answered ask_totals.
    TotalCounts totals;
    // Why the extension is off, when it is: the text of the INFO line.
    std::string extension_off;
    // The probe socket's own address and port.
    boost::asio::ip::udp::endpoint local;
};

// How many probes go unanswered before one warning says what to check.
inline constexpr int probes_before_warning = 5;

// Probes `destination` ("host:port") every `period` until a reply with the key
// and the probe's payload arrives; fails only when the probe socket cannot be
// bound or connected ("Probe bind() error: ..." or "Probe connect() error: ...").
// The probe socket takes the family of the destination's address. One INFO
// line says whether the wire extension is on.
boost::asio::awaitable<Result<ProbeOutcome>> probe_target(std::string destination, std::uint64_t key,
                                                          std::chrono::steady_clock::duration period,
                                                          ProbeOffer offer);

}  // namespace brindel
