/*
 * Picks the port that is asked for a second reply, judges a firewall's filtering from the replies
 * that came in, and words the result. Everything here is a pure function of its arguments. The
 * printed line takes its case from judge_filtering, so the two cannot disagree; only for Unknown
 * does it look at the check's fields again, to say which condition left the verdict open.
 */
#include "stats/filtering.hpp"

#include <fmt/format.h>

namespace brindel {

// For 7000 to 7019, port 7000 gives 7001 and 7019 gives 7018. A port outside the range gets `low`,
// which already differs from it.
std::uint16_t other_port_of(std::uint16_t port, std::uint16_t low, std::uint16_t high) {
    if (port < low || port > high) return low;
    // Being below `high` also keeps port + 1 from wrapping past 65535.
    if (port < high) return static_cast<std::uint16_t>(port + 1);
    // Here port equals `high`, so it fails to exceed `low` only in a range of one port.
    return port > low ? static_cast<std::uint16_t>(port - 1) : std::uint16_t{0};
}

// A reply that came in from the other port is proof of admission whatever
// else went wrong; its absence counts only once the flow itself is shown to work.
Filtering judge_filtering(const FilteringCheck& check) {
    if (check.other_port_reply) return Filtering::EndpointIndependentOrAddressDependent;
    if (check.reply_port == 0 || check.declined || !check.same_port_reply) return Filtering::Unknown;
    return Filtering::AddressAndPortDependent;
}

std::string_view to_string(Filtering filtering) {
    switch (filtering) {
    case Filtering::AddressAndPortDependent: return "address-and-port-dependent";
    case Filtering::EndpointIndependentOrAddressDependent: return "endpoint-independent-or-address-dependent";
    case Filtering::Unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new one lacks a case.
    return "unknown";
}

std::string_view verdict_text(Filtering filtering) {
    switch (filtering) {
    case Filtering::AddressAndPortDependent: return "address and port-dependent";
    case Filtering::EndpointIndependentOrAddressDependent: return "endpoint-independent or address-dependent";
    case Filtering::Unknown: return "unknown";
    }
    return "unknown";
}

namespace {

// The port the flow sent to, with the bouncer's number for it when a translation changed it.
std::string sent_to_text(const FilteringCheck& c) {
    if (c.reached == 0 || c.reached == c.sent_to) return fmt::format("{}", c.sent_to);
    return fmt::format("{} (the bouncer's {})", c.sent_to, c.reached);
}

}  // namespace

std::string format_filtering_line(const FilteringCheck& c) {
    switch (judge_filtering(c)) {
    case Filtering::AddressAndPortDependent:
        return fmt::format("Filtering: address and port-dependent (a reply from port {}, which this flow never sent "
                           "to, was dropped; the reply from port {} came back)\n",
                           c.reply_port, sent_to_text(c));
    case Filtering::EndpointIndependentOrAddressDependent:
        return fmt::format("Filtering: endpoint-independent or address-dependent (a reply from port {}, which this "
                           "flow never sent to, came in; telling the two apart needs a second bouncer address)\n",
                           c.reply_port);
    case Filtering::Unknown: break;
    }
    // These tests split up the Unknown condition of judge_filtering and must stay in step with it.
    // The missing port comes first, since without one no second reply could be asked for.
    if (c.reply_port == 0) {
        return fmt::format("Filtering: unknown (the bouncer has no port but {} to reply from)\n", sent_to_text(c));
    }
    if (!c.same_port_reply) {
        return fmt::format("Filtering: unknown (no reply came back even from port {}, which the flow sent to)\n",
                           sent_to_text(c));
    }
    // With a reply port set and the same-port reply in, only `declined` can have made the verdict
    // Unknown.
    return fmt::format("Filtering: unknown (the bouncer did not send the reply from port {})\n", c.reply_port);
}

}  // namespace brindel
