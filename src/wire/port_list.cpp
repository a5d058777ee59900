/*
 * Turns port text into normalized sets and back again. Text is split at commas, each entry is
 * checked and read as a range, and the PortList constructor then sorts and merges the ranges. The
 * lookups, the two-list walks and the text output rely on that ascending, gap-separated order and
 * do not check it again. Bad text comes back as a failed Result holding a message, and parsing
 * stops at the first bad entry.
 */
#include "wire/port_list.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include <fmt/format.h>

namespace brindel {

// Sorting by low means a new range can only touch the last one kept, so one pass is enough:
// 6005-6010 and 6000-6004 become 6000-6010.
PortList::PortList(std::vector<PortRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const PortRange& a, const PortRange& b) { return a.low < b.low; });
    for (const PortRange& range : ranges) {
        assert(range.low <= range.high);
        // Widened so that a range ending at 65535 still has a "next" port.
        if (!ranges_.empty() && range.low <= std::uint32_t{ranges_.back().high} + 1) {
            // The maximum matters when the new range lies inside the last one: 2-3 after 1-10 must
            // not shorten it to 1-3.
            ranges_.back().high = std::max(ranges_.back().high, range.high);
        } else {
            ranges_.push_back(range);
        }
    }
}

std::size_t PortList::count() const {
    std::size_t total = 0;
    for (const PortRange& range : ranges_) total += std::size_t{range.high} - range.low + 1;
    return total;
}

// The binary search works because disjoint ascending ranges have ascending ends too. With
// 6000-6002,6004, port 6003 finds 6004, whose low is above it, so the answer is false.
bool PortList::contains(std::uint16_t port) const {
    // The first range that does not end below the port is the only candidate.
    const auto found = std::lower_bound(ranges_.begin(), ranges_.end(), port,
                                        [](const PortRange& range, std::uint16_t p) { return range.high < p; });
    return found != ranges_.end() && found->low <= port;
}

bool PortList::overlaps(const PortList& other) const {
    auto x = ranges_.begin();
    auto y = other.ranges_.begin();
    while (x != ranges_.end() && y != other.ranges_.end()) {
        if (std::max(x->low, y->low) <= std::min(x->high, y->high)) return true;
        // The range that ends first can meet nothing further in the other list.
        if (x->high < y->high) {
            ++x;
        } else {
            ++y;
        }
    }
    return false;
}

// Walks both lists once, in step: 1-10,20-30 and 5-25 give 5-10, then 20-25.
PortList intersection(const PortList& a, const PortList& b) {
    std::vector<PortRange> common;
    auto x = a.ranges().begin();
    auto y = b.ranges().begin();
    while (x != a.ranges().end() && y != b.ranges().end()) {
        const std::uint16_t low = std::max(x->low, y->low);
        const std::uint16_t high = std::min(x->high, y->high);
        if (low <= high) common.push_back({low, high});
        // The range that ends first can meet nothing further in the other list.
        if (x->high < y->high) {
            ++x;
        } else {
            // On equal ends only y moves; its next range starts above x's end, so nothing is added
            // twice and x moves on the next round.
            ++y;
        }
    }
    return PortList(std::move(common));
}

namespace {

bool all_digits(std::string_view text) {
    // The empty check is needed because all_of is true for empty text, which would let "6000-"
    // through.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads digits as a port; the text is named as given when it is out of range.
Result<std::uint16_t> read_port(std::string_view digits) {
    std::uint32_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Stopping here keeps value at 655359 or less, so a digit string of any length cannot
        // overflow it.
        if (value > 65535) break;
    }
    if (value < 1 || value > 65535) return Result<std::uint16_t>::failure(fmt::format("{} is not in 1..=65535", digits));
    return static_cast<std::uint16_t>(value);
}

Result<PortRange> read_entry(std::string_view entry) {
    using R = Result<PortRange>;
    const auto dash = entry.find('-');
    const std::string_view first = entry.substr(0, dash);
    // A single port serves as both ends. Only the first dash splits, so "1-2-3" leaves "2-3",
    // which fails the digit check.
    const std::string_view last = dash == std::string_view::npos ? first : entry.substr(dash + 1);
    if (!all_digits(first) || !all_digits(last)) {
        return R::failure(fmt::format("'{}' is not a port or a range of ports", entry));
    }
    const auto low = read_port(first);
    if (!low) return R::failure(low.error());
    const auto high = read_port(last);
    if (!high) return R::failure(high.error());
    if (low.value() > high.value()) return R::failure(fmt::format("the range {} ends below its start", entry));
    return PortRange{low.value(), high.value()};
}

}  // namespace

Result<PortList> parse_port_list(std::string_view text) {
    using R = Result<PortList>;
    if (text.empty()) return R::failure("the port list is empty");
    std::vector<PortRange> ranges;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const std::string_view entry = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        // Also catches a trailing comma: start then equals the text's length, where substr still
        // gives an empty view.
        if (entry.empty()) return R::failure("the port list has an empty entry");
        auto range = read_entry(entry);
        if (!range) return R::failure(range.error());
        ranges.push_back(range.value());
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return PortList(std::move(ranges));
}

Result<PortRange> parse_port_range(std::string_view text) {
    using R = Result<PortRange>;
    if (text.empty()) return R::failure("the port range is empty");
    // Checked first so that a list gets its own message instead of the general one from
    // read_entry.
    if (text.find(',') != std::string_view::npos) {
        return R::failure(fmt::format("'{}' is a list; give one range of ports, LOW-HIGH", text));
    }
    return read_entry(text);
}

namespace {

// The comma depends on out being non-empty, so callers must start with an empty string.
void append_range(std::string& out, std::uint16_t low, std::uint16_t high) {
    if (!out.empty()) out += ',';
    if (low == high) {
        fmt::format_to(std::back_inserter(out), "{}", low);
    } else {
        fmt::format_to(std::back_inserter(out), "{}-{}", low, high);
    }
}

}  // namespace

std::string to_string(const PortRange& range) {
    std::string out;
    append_range(out, range.low, range.high);
    return out;
}

std::string to_string(const PortList& list) {
    std::string out;
    for (const PortRange& range : list.ranges()) append_range(out, range.low, range.high);
    return out;
}

std::string fold_ports(std::span<const std::uint16_t> ports) {
    std::string out;
    std::size_t i = 0;
    while (i < ports.size()) {
        const std::uint16_t low = ports[i];
        std::uint16_t high = low;
        ++i;
        // A repeat leaves high unchanged, and 65535 + 1 matches no port instead of wrapping to 0.
        // For example, 6000,6001,6001,6003 gives "6000-6001,6003".
        while (i < ports.size() && (ports[i] == high || std::uint32_t{ports[i]} == std::uint32_t{high} + 1)) {
            high = ports[i];
            ++i;
        }
        append_range(out, low, high);
    }
    return out;
}

}  // namespace brindel
