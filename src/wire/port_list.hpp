#pragma once
// Sets of UDP ports written as lists of ports and ranges ("6003,6007,6010-6019"):
// parsing such text (or one range alone), asking whether a port or another
// list is in the set, and writing ports back in the same folded form. Plain values, no sockets; what a
// list means (ports expected open or blocked) is left to its users.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace brindel {

// The first port of a bouncer's range and the port a walker probes, unless
// told (-p), and how many ports a bouncer serves or sessions a walker runs
// (-n): the one place these defaults are written.
inline constexpr std::uint16_t default_base_port = 6000;
inline constexpr std::uint16_t default_sessions = 1;

// The ports from `low` to `high`, both included.
struct PortRange {
    std::uint16_t low = 0;
    std::uint16_t high = 0;

    // How many ports the range holds (none when low > high).
    std::size_t count() const { return low <= high ? std::size_t{high} - low + 1 : 0; }
    // Whether `port` lies in the range.
    bool contains(std::uint16_t port) const { return low <= port && port <= high; }

    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// A set of ports held as ascending, disjoint ranges with a gap between any two.
class PortList {
public:
    // The empty list.
    PortList() = default;

    // The ports of `ranges`, given in any order; each must have low <= high.
    // Overlapping and adjacent ranges are merged.
    explicit PortList(std::vector<PortRange> ranges);

    // The ranges, ascending, none touching the next.
    std::span<const PortRange> ranges() const { return ranges_; }

    // Whether the list holds no port.
    bool empty() const { return ranges_.empty(); }

    // How many ports the list holds.
    std::size_t count() const;

    // Whether `port` is in the list.
    bool contains(std::uint16_t port) const;

    // Whether the two lists have at least one port in common.
    bool overlaps(const PortList& other) const;

    friend bool operator==(const PortList&, const PortList&) = default;

private:
    std::vector<PortRange> ranges_;
};

// The ports that are in both lists.
PortList intersection(const PortList& a, const PortList& b);

// Reads a comma-separated list of ports (1 to 65535) and ranges "low-high",
// without spaces; the failure text says which entry is wrong and why.
Result<PortList> parse_port_list(std::string_view text);

// Reads one range of ports "low-high", or a single port as a range of one,
// with the failure texts of parse_port_list (and one for a list of several).
Result<PortRange> parse_port_range(std::string_view text);

// The range in the form parse_port_range reads: "6000-6019", or "6000" for one port.
std::string to_string(const PortRange& range);

// The list in the form parse_port_list reads, for instance "6000-6002,6004";
// empty for the empty list.
std::string to_string(const PortList& list);

// Ascending `ports` (repeats allowed) in the same folded form: every run of
// consecutive ports becomes "low-high".
std::string fold_ports(std::span<const std::uint16_t> ports);

}  // namespace brindel
