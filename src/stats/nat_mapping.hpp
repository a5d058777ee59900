#pragma once
// What the walker's NAT check saw, and what it says of a NAT between walker
// and bouncer in the terms of RFC 4787's mapping behaviour: whether there is
// one, the external addresses it uses, whether it keeps source ports, and
// whether a socket keeps one mapping for every destination port. The check
// itself (sockets, requests) is walker/nat_check's; showing the result in the
// summary is the summary's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindel {

// A numeric address and a port.
struct Endpoint {
    std::string address;
    std::uint16_t port = 0;

    // "192.0.2.2:40000", "[2001:db8::2]:40000".
    std::string text() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// One answered request of the check: which of its sockets sent it, from
// where, to which port of the bouncer, and the source the bouncer saw.
struct NatObservation {
    std::size_t socket = 0;
    Endpoint local;
    std::uint16_t destination_port = 0;
    Endpoint seen;

    friend bool operator==(const NatObservation&, const NatObservation&) = default;
};

// Everything the check did and saw.
struct NatCheck {
    std::size_t sockets = 0;
    std::vector<std::uint16_t> ports;  // the bouncer's ports each socket asked
    std::uint64_t requests = 0;        // datagrams sent, resends included
    std::uint64_t replies = 0;         // valid replies received, repeats included
    std::vector<NatObservation> observations;
    // The destination translation the run knows of, as the NAT line names
    // it ("192.0.2.1:8000-8019 to the bouncer's ports 7000-7019"); empty when none.
    std::string destination_translation;
};

// How a socket's mapping depends on where it sends.
enum class Mapping {
    Unknown,                  // no socket was answered on two ports
    EndpointIndependent,      // the same external address and port for every destination port
    AddressAndPortDependent,  // another one for another destination port
};

// The mapping as the summary names it: "endpoint-independent", ...
std::string_view to_string(Mapping mapping);

// What the observations say; nothing is known of what none was observed for.
struct NatFindings {
    std::optional<bool> nat;  // some source was seen otherwise than it was sent
    std::vector<std::string> external_addresses;  // the addresses the bouncer saw, ascending
    std::optional<bool> ports_preserved;          // every source port was seen as it was sent
    Mapping mapping = Mapping::Unknown;

    friend bool operator==(const NatFindings&, const NatFindings&) = default;
};

// Judges the check's observations.
NatFindings judge_nat(const NatCheck& check);

// The verdict block's line on the NAT, "\n" included: what the bouncer saw
// of the sources, which says nothing of a destination translation, and that
// translation when the run knows of one.
std::string format_nat_line(const NatCheck& check);

}  // namespace brindel
