#pragma once
// What the walker's filtering check saw and what it says of the firewall's
// filtering (RFC 4787, section 5): a fresh flow to one port of the bouncer,
// answered from that port, then asked for a reply from another port of the
// same address, which the flow never sent to. Plain records and their text
// for the verdict block and the summary; sending the requests is
// walker/filtering_check's.
//
// With one bouncer address a single check tells port-dependence apart, and
// no more: a firewall that admits the reply from the other port filters
// independently of the endpoint or by the address alone (the two need a
// second bouncer address to be told apart); one that drops it filters by
// address and port.

#include <cstdint>
#include <string>
#include <string_view>

namespace brindel {

// What the check did and saw.
struct FilteringCheck {
    std::uint16_t sent_to = 0;     // the port at the target the flow sent to
    // The other port of the bouncer asked to reply, by the bouncer's own
    // numbers; 0 when the range has no other.
    std::uint16_t reply_port = 0;
    bool same_port_reply = false;   // the reply from the port sent to came back
    bool other_port_reply = false;  // the reply from the other port came in
    bool declined = false;          // the bouncer answered from the port sent to, without sending from the other
    std::uint64_t requests = 0;
    std::uint64_t replies = 0;
    // The bouncer's port the flow reached: sent_to, unless a port translation
    // stands between; 0 when not known, which reads as sent_to.
    std::uint16_t reached = 0;
};

// The port of `low`..`high` the check asks to reply instead of `port`: the
// next one up, or down at the top of the range; 0 when there is no other.
std::uint16_t other_port_of(std::uint16_t port, std::uint16_t low, std::uint16_t high);

// What a check says of the filtering.
enum class Filtering {
    AddressAndPortDependent,               // the reply from the other port was dropped
    EndpointIndependentOrAddressDependent, // it came in
    Unknown,                               // the check could not tell
};

// The filtering `check` shows.
Filtering judge_filtering(const FilteringCheck& check);

// The summary's name of `filtering`: "address-and-port-dependent",
// "endpoint-independent-or-address-dependent" or "unknown".
std::string_view to_string(Filtering filtering);

// The verdict's own words, as the verdict line and the log write them:
// "address and port-dependent", "endpoint-independent or address-dependent" or "unknown".
std::string_view verdict_text(Filtering filtering);

// The verdict block's line, for instance "Filtering: address and port-dependent
// (a reply from port 7001, which this flow never sent to, was dropped; the
// reply from port 7000 came back)\n". Behind a port translation the port
// sent to is followed by the bouncer's port it reached: "port 8000 (the
// bouncer's 7000)".
std::string format_filtering_line(const FilteringCheck& check);

}  // namespace brindel
