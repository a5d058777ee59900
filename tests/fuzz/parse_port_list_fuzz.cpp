// parse_port_list on any text: a list or the finished reason it was refused,
// never a crash, an exception or undefined behaviour. An accepted list holds
// ascending ranges of ports 1 to 65535 with a gap between any two, answers
// contains() at and beside each range's ends, and its text form (also as
// folded from its ports) reads back as the same list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "wire/port_list.hpp"

namespace {

using namespace brindel;
using detail::require;

// Lists of more ports than this are not expanded for fold_ports.
constexpr std::size_t most_ports_to_fold = 4096;

void check_ranges(const PortList& list) {
    std::size_t count = 0;
    const PortRange* previous = nullptr;
    for (const PortRange& r : list.ranges()) {
        require(r.low >= 1 && r.low <= r.high, "a range holds ports from 1 up, low <= high");
        if (previous != nullptr) require(previous->high + 1 < r.low, "ranges ascend with a gap between them");
        require(list.contains(r.low) && list.contains(r.high), "a list contains its ranges' ends");
        if (r.low > 1) require(!list.contains(static_cast<std::uint16_t>(r.low - 1)), "the port below a range is out");
        if (r.high < 65535) {
            require(!list.contains(static_cast<std::uint16_t>(r.high + 1)), "the port above a range is out");
        }
        count += std::size_t{r.high} - r.low + 1;
        previous = &r;
    }
    require(list.count() == count, "count() is the sum of the ranges' sizes");
    require(!list.contains(0), "port 0 is never in a list");
}

void check_text(const PortList& list) {
    const std::string text = to_string(list);
    const auto again = parse_port_list(text);
    require(again.ok() && again.value() == list, "to_string reads back as the same list");
    if (list.count() > most_ports_to_fold) return;
    std::vector<std::uint16_t> ports;
    for (const PortRange& r : list.ranges()) {
        for (std::uint32_t p = r.low; p <= r.high; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    }
    require(fold_ports(ports) == text, "fold_ports of the list's ports is its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = parse_port_list(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.ok()) {
        require(!parsed.error().empty(), "a refused port list says why");
        return 0;
    }
    check_ranges(parsed.value());
    check_text(parsed.value());
    return 0;
}
