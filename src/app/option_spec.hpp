#pragma once
// An option of the command line as its owner declares it: its names, the
// group of the help page it stands in, the role it belongs to, how its text
// is read and what it must or must not go with. The command line (cli.cpp)
// defines every option from such records, and the help page's groups come
// from them; the walker's checks declare theirs the same way.

#include <cstdint>
#include <string_view>
#include <vector>

namespace brindel {

// The groups of the help page, in its order.
enum class OptionGroup { Common, Walker, WalkerChecks, Searches, Expectations, Bouncer, Output };

// The group's heading on the help page: "Walker checks (need a bouncer that speaks the wire extension)".
std::string_view heading(OptionGroup group);

// How an option's text is read.
enum class ValueKind {
    Flag,     // no value
    Whole,    // a whole number in [min, max]
    Seconds,  // seconds with decimals, kept in milliseconds
    Percent,  // a percentage from 0 to 100, decimals allowed
};

// One option declared by the part of the program that reads it.
struct OptionSpec {
    std::string_view name;        // "--state-timeout"
    std::string_view key;         // its setting in the summary and the walker's settings: "state_timeout_s"
    std::string_view debug_name;  // its name in the debug form of Args, when not `key`
    ValueKind kind = ValueKind::Flag;
    std::string_view value_name;  // "MAX_SECONDS"; none for a flag
    std::string_view help;
    OptionGroup group = OptionGroup::WalkerChecks;
    // A whole number's range, and what is said of a text that is no number, below it or above it.
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    std::string_view not_number;
    std::string_view below;
    std::string_view above;
    // What names the value in the errors of Seconds and Percent: "Step length".
    std::string_view what;
    // Refused with --plain-wire: what it asks of the bouncer needs the wire extension.
    bool needs_extension = false;
    // Options one of which must be given with it ("--find-capacity").
    std::vector<std::string_view> requires_one_of;
    // Options that cannot be given with it.
    std::vector<std::string_view> excludes;
    // Shown by -h among its group's most used options.
    bool most_used = false;
};

}  // namespace brindel
