// What the NAT check's observations say, case by case, and the verdict line.

#include "stats/nat_mapping.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

// Socket `socket` sent from local:lport to `port` and was seen as seen:sport.
NatObservation seen(std::size_t socket, std::uint16_t lport, std::uint16_t port, const char* address,
                    std::uint16_t sport, const char* local = "192.0.2.2") {
    // `socket` ties together the observations made from one socket, which is what the mapping is
    // judged by. The default local address is also the one the bouncer sees in the IPv4 cases
    // without a source NAT.
    return {socket, {local, lport}, port, {address, sport}};
}

TEST(nat_mapping, observations_tell_the_nat_its_addresses_ports_and_mapping) {
    struct Case {
        const char* name;
        std::vector<NatObservation> observations;
        NatFindings findings;
        const char* line;
    };
    // The findings are, in order: a source NAT is present, the distinct addresses seen, the source
    // ports were kept, the mapping. The mapping compares what one socket was seen as through two
    // destination ports: 1029 and then 61001 make it port-dependent, even though the second socket
    // shows 5555 twice. Two sockets seen under different addresses, as in the pool case, leave it
    // endpoint-independent, since each socket keeps its own pair. With one destination per socket
    // there is nothing to compare, but whether ports were kept is still known.
    const Case cases[] = {
        {"no reply", {}, {}, "NAT: unknown, the NAT check got no reply\n"},
        {"no NAT",
         {seen(0, 40000, 7000, "192.0.2.2", 40000), seen(0, 40000, 7019, "192.0.2.2", 40000),
          seen(1, 40001, 7000, "192.0.2.2", 40001)},
         {false, {"192.0.2.2"}, true, Mapping::EndpointIndependent},
         "NAT: no source NAT, the bouncer saw this host's own addresses and ports\n"},
        {"masquerade keeping the ports",
         {seen(0, 40000, 7000, "198.51.100.1", 40000), seen(0, 40000, 7006, "198.51.100.1", 40000),
          seen(1, 40001, 7000, "198.51.100.1", 40001), seen(1, 40001, 7006, "198.51.100.1", 40001)},
         {true, {"198.51.100.1"}, true, Mapping::EndpointIndependent},
         "NAT: 192.0.2.2 seen as 198.51.100.1; source ports preserved; mapping endpoint-independent\n"},
        {"a new port for every destination",
         {seen(0, 40000, 7000, "198.51.100.1", 1029), seen(0, 40000, 7006, "198.51.100.1", 61001),
          seen(1, 40001, 7000, "198.51.100.1", 5555), seen(1, 40001, 7006, "198.51.100.1", 5555)},
         {true, {"198.51.100.1"}, false, Mapping::AddressAndPortDependent},
         "NAT: 192.0.2.2 seen as 198.51.100.1; source ports not preserved; mapping address- and port-dependent\n"},
        {"another port, the same for every destination, from a pool of two addresses",
         {seen(0, 40000, 7000, "198.51.100.1", 1029), seen(0, 40000, 7006, "198.51.100.1", 1029),
          seen(1, 40001, 7000, "198.51.100.7", 1030), seen(1, 40001, 7006, "198.51.100.7", 1030)},
         {true, {"198.51.100.1", "198.51.100.7"}, false, Mapping::EndpointIndependent},
         "NAT: 192.0.2.2 seen as 198.51.100.1,198.51.100.7; source ports not preserved; mapping "
         "endpoint-independent\n"},
        {"one port answered per socket tells no mapping",
         {seen(0, 40000, 7000, "198.51.100.1", 40000), seen(1, 40001, 7000, "198.51.100.1", 40001)},
         {true, {"198.51.100.1"}, true, Mapping::Unknown},
         "NAT: 192.0.2.2 seen as 198.51.100.1; source ports preserved; mapping unknown (no socket was answered on "
         "two ports)\n"},
        {"the same port on another address",
         {seen(0, 40000, 7000, "2001:db8::1", 40000, "2001:db8:1::2"),
          seen(0, 40000, 7001, "2001:db8::1", 40000, "2001:db8:1::2")},
         {true, {"2001:db8::1"}, true, Mapping::EndpointIndependent},
         "NAT: 2001:db8:1::2 seen as 2001:db8::1; source ports preserved; mapping endpoint-independent\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `destination_translation` keeps its default here, so the expected lines end without a
        // clause about it.
        NatCheck check;
        check.observations = c.observations;
        EXPECT_EQ(judge_nat(check), c.findings);
        EXPECT_EQ(format_nat_line(check), c.line);
    }
}

// Source NAT is all the bouncer can see; a port forward in front of it is named when the run knows of one.
TEST(nat_mapping, the_line_names_a_destination_translation_beside_the_source_nat) {
    struct Case {
        const char* name;
        std::vector<NatObservation> observations;
        const char* line;
    };
    // Destination ports 8000 and 8019 are the numbers the walker sends to, before the translation
    // to 7000 and 7019. They do not count as a source NAT: in the first case the bouncer sees the
    // host's own address and port, and the line says there is none.
    const Case cases[] = {
        {"a port forward alone",
         {seen(0, 40000, 8000, "192.0.2.2", 40000), seen(0, 40000, 8019, "192.0.2.2", 40000)},
         "NAT: no source NAT, the bouncer saw this host's own addresses and ports; a destination translation leads "
         "192.0.2.1:8000-8019 to the bouncer's ports 7000-7019\n"},
        {"a port forward behind a masquerade",
         {seen(0, 40000, 8000, "198.51.100.1", 40000), seen(0, 40000, 8019, "198.51.100.1", 40000)},
         "NAT: 192.0.2.2 seen as 198.51.100.1; source ports preserved; mapping endpoint-independent; a destination "
         "translation leads 192.0.2.1:8000-8019 to the bouncer's ports 7000-7019\n"},
        {"no reply", {},
         "NAT: unknown, the NAT check got no reply; a destination translation leads 192.0.2.1:8000-8019 to the "
         "bouncer's ports 7000-7019\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatCheck check;
        check.observations = c.observations;
        // The text goes into the line word for word after "leads". It is set on the check and not
        // drawn from the observations, so the case without a reply names the translation too.
        check.destination_translation = "192.0.2.1:8000-8019 to the bouncer's ports 7000-7019";
        EXPECT_EQ(format_nat_line(check), c.line);
    }
}

TEST(nat_mapping, endpoints_read_as_the_summary_writes_them) {
    // The parentheses around each Endpoint keep the preprocessor from splitting the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ((Endpoint{"198.51.100.1", 40000}).text(), "198.51.100.1:40000");
    // An IPv6 address goes in square brackets, since its own colons would run into the one before
    // the port.
    EXPECT_EQ((Endpoint{"2001:db8::1", 7}).text(), "[2001:db8::1]:7");
    // This spelling has hyphens throughout, while the verdict line writes "address- and
    // port-dependent".
    EXPECT_EQ(to_string(Mapping::AddressAndPortDependent), "address-and-port-dependent");
}

}  // namespace
}  // namespace brindel
