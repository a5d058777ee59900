/*
 * Compares the source each socket sent from with the source the bouncer saw, and derives from that
 * whether addresses or ports were rewritten and how the mapping behaves. One pass over the
 * observations gathers the overall facts and groups ports and seen endpoints by socket; a second
 * pass over the sockets settles the mapping. The printed line is built from the same findings,
 * with any known destination translation added at its end.
 */
#include "stats/nat_mapping.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace brindel {

std::string Endpoint::text() const {
    // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
    // port's.
    if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
    return fmt::format("{}:{}", address, port);
}

std::string_view to_string(Mapping mapping) {
    switch (mapping) {
    case Mapping::EndpointIndependent: return "endpoint-independent";
    case Mapping::AddressAndPortDependent: return "address-and-port-dependent";
    case Mapping::Unknown: break;
    }
    return "unknown";
}

// A socket tells its mapping only when it was answered on two ports at least:
// one port says nothing of what another would have been given.
NatFindings judge_nat(const NatCheck& check) {
    NatFindings findings;
    // Leaves both optionals empty, which format_nat_line reads as a check without replies.
    if (check.observations.empty()) return findings;
    std::set<std::string> external;
    bool translated = false;
    bool preserved = true;
    std::map<std::size_t, std::set<std::uint16_t>> ports_of;
    std::map<std::size_t, std::set<Endpoint>> seen_of;
    for (const NatObservation& o : check.observations) {
        external.insert(o.seen.address);
        translated = translated || o.seen != o.local;
        preserved = preserved && o.seen.port == o.local.port;
        // Sets make repeated answers from one port count once, so ports.size() is the number of
        // distinct ports that answered.
        ports_of[o.socket].insert(o.destination_port);
        seen_of[o.socket].insert(o.seen);
    }
    // Filled in before the mapping is judged, because the loop below may return early.
    findings.nat = translated;
    findings.external_addresses.assign(external.begin(), external.end());
    findings.ports_preserved = preserved;
    bool independent = false;
    for (const auto& [socket, ports] : ports_of) {
        // One socket seen under two endpoints decides for the whole check, whatever the other
        // sockets showed.
        if (seen_of[socket].size() > 1) {
            findings.mapping = Mapping::AddressAndPortDependent;
            return findings;
        }
        independent = independent || ports.size() > 1;
    }
    findings.mapping = independent ? Mapping::EndpointIndependent : Mapping::Unknown;
    return findings;
}

std::string format_nat_line(const NatCheck& check) {
    const NatFindings findings = judge_nat(check);
    const std::string destination =
        check.destination_translation.empty()
            ? std::string()
            : fmt::format("; a destination translation leads {}", check.destination_translation);
    // Must precede the dereferences below; judge_nat sets `nat` and `ports_preserved` together, so
    // this one test covers both.
    if (!findings.nat) return fmt::format("NAT: unknown, the NAT check got no reply{}\n", destination);
    if (!*findings.nat) {
        return fmt::format("NAT: no source NAT, the bouncer saw this host's own addresses and ports{}\n",
                           destination);
    }
    // Sockets sharing a local address are listed once, in ascending order.
    std::set<std::string> local;
    for (const NatObservation& o : check.observations) local.insert(o.local.address);
    std::string mapping;
    switch (findings.mapping) {
    case Mapping::EndpointIndependent: mapping = "endpoint-independent"; break;
    case Mapping::AddressAndPortDependent: mapping = "address- and port-dependent"; break;
    case Mapping::Unknown: mapping = "unknown (no socket was answered on two ports)"; break;
    }
    return fmt::format("NAT: {} seen as {}; source ports {}; mapping {}{}\n", fmt::join(local, ","),
                       fmt::join(findings.external_addresses, ","),
                       *findings.ports_preserved ? "preserved" : "not preserved", mapping, destination);
}

}  // namespace brindel
