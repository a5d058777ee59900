/*
 * Checks the text form of port lists and single ranges, and the set operations on them. Text goes
 * through parse_port_list or parse_port_range, which give either a value or an error message; the
 * tests pin the exact wording of both. A PortList keeps its ranges sorted, merged and apart from
 * one another, so equal sets of ports compare equal and print alike. Most of the other tests build
 * their lists through parsed(), and so rely on the parser being right.
 */
#include "wire/port_list.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindel {
namespace {

using Ranges = std::vector<PortRange>;

Ranges ranges_of(const PortList& list) { return Ranges(list.ranges().begin(), list.ranges().end()); }

// Gives the parsed list for tests that need a good one. A refusal is recorded as a failure and an
// empty list returned, so the calling test runs on; an ASSERT could not be used here, as it needs
// a function returning void.
PortList parsed(const char* text) {
    auto list = parse_port_list(text);
    EXPECT_TRUE(list.ok()) << text << ": " << (list.ok() ? "" : list.error());
    return list.ok() ? list.value() : PortList{};
}

TEST(port_list, accepted_lists_become_sorted_merged_ranges) {
    struct Case {
        const char* text;
        Ranges ranges;
        const char* folded;
    };
    // Ranges merge when they touch as well as when they overlap: 1-10 and 11-20 become 1-20, but
    // 1-10 and 12 stay apart because 11 is missing. The entries at 65535 matter since last + 1
    // would wrap to 0 in 16 bits, and 65534-65535,65535 would then fail to merge. Leading zeros
    // are accepted and not printed back.
    const Case cases[] = {
        {"6003", {{6003, 6003}}, "6003"},
        {"6003,6007,6010-6019", {{6003, 6003}, {6007, 6007}, {6010, 6019}}, "6003,6007,6010-6019"},
        {"6010-6019,6003", {{6003, 6003}, {6010, 6019}}, "6003,6010-6019"},
        {"1-10,5-20", {{1, 20}}, "1-20"},
        {"5-20,1-10", {{1, 20}}, "1-20"},
        {"1-10,11-20", {{1, 20}}, "1-20"},
        {"1-10,12", {{1, 10}, {12, 12}}, "1-10,12"},
        {"3,1,2", {{1, 3}}, "1-3"},
        {"1-100,20-30", {{1, 100}}, "1-100"},
        {"5,5", {{5, 5}}, "5"},
        {"10-10", {{10, 10}}, "10"},
        {"1-65535", {{1, 65535}}, "1-65535"},
        {"65535,1", {{1, 1}, {65535, 65535}}, "1,65535"},
        {"65534-65535,65535", {{65534, 65535}}, "65534-65535"},
        {"00080,0443", {{80, 80}, {443, 443}}, "80,443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PortList list = parsed(c.text);
        EXPECT_EQ(ranges_of(list), c.ranges);
        EXPECT_EQ(to_string(list), c.folded);
        // The folded text reads back as the same list.
        EXPECT_EQ(parsed(c.folded), list);
    }
}

TEST(port_list, refused_lists_say_which_entry_is_wrong) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A badly formed entry is quoted whole, spaces included, while a number out of bounds is named
    // alone: 1-70000 complains of 70000. The twenty-digit number is too large for 64 bits and must
    // still be reported as out of bounds with its digits intact. One bad entry refuses the list,
    // even with good ones around it.
    const Case cases[] = {
        {"", "the port list is empty"},
        {",", "the port list has an empty entry"},
        {"6003,", "the port list has an empty entry"},
        {",6003", "the port list has an empty entry"},
        {"6003,,6007", "the port list has an empty entry"},
        {"abc", "'abc' is not a port or a range of ports"},
        {"6003,x7", "'x7' is not a port or a range of ports"},
        {"6003 ", "'6003 ' is not a port or a range of ports"},
        {"6003, 6007", "' 6007' is not a port or a range of ports"},
        {"+80", "'+80' is not a port or a range of ports"},
        {"-5", "'-5' is not a port or a range of ports"},
        {"5-", "'5-' is not a port or a range of ports"},
        {"5-6-7", "'5-6-7' is not a port or a range of ports"},
        {"5;6", "'5;6' is not a port or a range of ports"},
        {"0", "0 is not in 1..=65535"},
        {"0-5", "0 is not in 1..=65535"},
        {"65536", "65536 is not in 1..=65535"},
        {"1-70000", "70000 is not in 1..=65535"},
        {"99999999999999999999", "99999999999999999999 is not in 1..=65535"},
        {"6010-6000", "the range 6010-6000 ends below its start"},
        {"1,2,6010-6000,3", "the range 6010-6000 ends below its start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto list = parse_port_list(c.text);
        // Must stop the test when the text is accepted, as there is no error to read on the next
        // line.
        ASSERT_FALSE(list.ok());
        EXPECT_EQ(list.error(), c.error);
    }
}

// One range, as --target-ports takes it: the entries of a list read alone,
// and a list refused as such rather than read as its first entry.
TEST(port_list, one_range_reads_as_a_list_entry_and_refuses_a_list) {
    struct Case {
        const char* text;
        PortRange range;
        const char* error;  // null when accepted
        const char* shown;
    };
    // The comma is looked for before the entry is read, so a lone comma is called a list and not
    // an empty entry. Apart from that and the empty text, the messages are those of a list entry.
    const Case cases[] = {
        {"8000-8019", {8000, 8019}, nullptr, "8000-8019"},
        {"8000", {8000, 8000}, nullptr, "8000"},
        {"8000-8000", {8000, 8000}, nullptr, "8000"},
        {"1-65535", {1, 65535}, nullptr, "1-65535"},
        {"08000-08019", {8000, 8019}, nullptr, "8000-8019"},
        {"", {}, "the port range is empty", nullptr},
        {"8000-8019,9000", {}, "'8000-8019,9000' is a list; give one range of ports, LOW-HIGH", nullptr},
        {",", {}, "',' is a list; give one range of ports, LOW-HIGH", nullptr},
        {"8000-", {}, "'8000-' is not a port or a range of ports", nullptr},
        {"-8000", {}, "'-8000' is not a port or a range of ports", nullptr},
        {"8000 - 8019", {}, "'8000 - 8019' is not a port or a range of ports", nullptr},
        {"8000:8019", {}, "'8000:8019' is not a port or a range of ports", nullptr},
        {"0-19", {}, "0 is not in 1..=65535", nullptr},
        {"65530-65536", {}, "65536 is not in 1..=65535", nullptr},
        {"8019-8000", {}, "the range 8019-8000 ends below its start", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto range = parse_port_range(c.text);
        if (c.error != nullptr) {
            ASSERT_FALSE(range.ok());
            EXPECT_EQ(range.error(), c.error);
            // A refused case has no value to compare, and its `shown` is null.
            continue;
        }
        ASSERT_TRUE(range.ok()) << range.error();
        EXPECT_EQ(range.value(), c.range);
        EXPECT_EQ(to_string(range.value()), c.shown);
    }
}

TEST(port_list, a_range_counts_and_contains_its_ports) {
    // Both ends belong to the range, so the count is 8019 - 8000 + 1 = 20.
    const PortRange range{8000, 8019};
    EXPECT_EQ(range.count(), 20u);
    EXPECT_FALSE(range.contains(7999));
    EXPECT_TRUE(range.contains(8000));
    EXPECT_TRUE(range.contains(8019));
    EXPECT_FALSE(range.contains(8020));
    EXPECT_EQ((PortRange{1, 65535}).count(), 65535u);
    // A PortRange built directly may end below its start, which the parser would refuse. It counts
    // as empty: 5 - 7 + 1 must not turn into a huge unsigned number.
    EXPECT_EQ((PortRange{7, 5}).count(), 0u);
    EXPECT_FALSE((PortRange{7, 5}).contains(6));
}

TEST(port_list, contains_exactly_the_ports_of_its_ranges) {
    const PortList list = parsed("6003,6010-6019,65535");
    struct Case {
        std::uint16_t port;
        bool inside;
    };
    // The ports on either side of each edge are tried, along with 0, which no parsed list can
    // hold.
    const Case cases[] = {
        {0, false},     {1, false},     {6002, false},  {6003, true},  {6004, false},  {6009, false},
        {6010, true},   {6015, true},   {6019, true},   {6020, false}, {65534, false}, {65535, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(list.contains(c.port), c.inside);
    }
    // One port, ten ports and one port: 1 + 10 + 1.
    EXPECT_EQ(list.count(), 12u);
    EXPECT_FALSE(PortList{}.contains(1));
    EXPECT_EQ(PortList{}.count(), 0u);
    EXPECT_EQ(parsed("1-65535").count(), 65535u);
}

TEST(port_list, overlap_and_intersection_agree_both_ways) {
    struct Case {
        const char* a;
        const char* b;
        const char* common;
    };
    // The common part is worked out range by range: 1-5,20-30 and 4-21 share 4-5 and 20-21, since
    // 4-21 reaches into both. Ranges that merely touch, such as 1-10 and 11-20, would merge in one
    // list but share no port.
    const Case cases[] = {
        {"1-10", "11-20", ""},
        {"1-10", "10-20", "10"},
        {"1-5,20-30", "6-19", ""},
        {"1-5,20-30", "4-21", "4-5,20-21"},
        {"1-5,20-30", "1-2,4,25,30-40", "1-2,4,25,30"},
        {"100", "1-65535", "100"},
        {"7", "7", "7"},
        {"1,3,5", "2,4,6", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const PortList a = parsed(c.a);
        const PortList b = parsed(c.b);
        // An empty common text stands for no shared port, so one column gives the expected result
        // of both overlaps and intersection.
        const bool overlapping = *c.common != '\0';
        EXPECT_EQ(a.overlaps(b), overlapping);
        EXPECT_EQ(b.overlaps(a), overlapping);
        EXPECT_EQ(to_string(intersection(a, b)), c.common);
        EXPECT_EQ(to_string(intersection(b, a)), c.common);
    }
    // The empty list is built directly because the parser refuses empty text.
    EXPECT_FALSE(PortList{}.overlaps(parsed("1-65535")));
    EXPECT_TRUE(intersection(parsed("1-65535"), PortList{}).empty());
}

TEST(port_list, ranges_given_in_any_order_are_merged) {
    // Sorted, 1-5 and 6-10 touch and become 1-10, and 20-30 and 25-40 overlap and become 20-40; 50
    // and 65535 stand alone.
    const PortList list(Ranges{{20, 30}, {1, 5}, {6, 10}, {25, 40}, {65535, 65535}, {50, 50}});
    EXPECT_EQ(ranges_of(list), (Ranges{{1, 10}, {20, 40}, {50, 50}, {65535, 65535}}));
    // An empty list prints as empty text, the one printed form here that parse_port_list does not
    // read back.
    EXPECT_EQ(to_string(PortList{}), "");
}

TEST(port_list, fold_ports_joins_runs_of_consecutive_ports) {
    struct Case {
        std::vector<std::uint16_t> ports;
        const char* folded;
    };
    // Repeated ports neither break a run nor count twice: 1,1,2,2,3 folds to 1-3. Port 0 is
    // accepted here, unlike in the parser, so 0-1,65535 is a valid result that could not be parsed
    // again. The ports are given in ascending order in each case.
    const Case cases[] = {
        {{}, ""},
        {{5}, "5"},
        {{6000, 6001, 6002, 6004}, "6000-6002,6004"},
        {{1, 3, 5}, "1,3,5"},
        {{1, 1, 2, 2, 3}, "1-3"},
        {{7, 7}, "7"},
        {{0, 1, 65535}, "0-1,65535"},
        {{65533, 65534, 65535}, "65533-65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folded);
        EXPECT_EQ(fold_ports(c.ports), c.folded);
    }
}

}  // namespace
}  // namespace brindel
