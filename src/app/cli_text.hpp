#pragma once
// How the command line reads the text of a value: whole and decimal
// numbers, lengths of time, percentages, ports and port lists, metrics
// addresses and the key (from -k, --key-file or BRINDEL_KEY), each with the
// finished message of what it refuses. Which option uses which rule is
// cli_options'; this is for the cli_*.cpp files alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "wire/port_list.hpp"

namespace brindel::cli {

// A command line we refuse. `message` is the report's first line after
// "error: ", `detail` the lines that follow it; faults in the shape of the
// command line (rather than in one value) also show the usage line.
struct Refusal {
    std::string message;
    std::string detail = {};
    bool show_usage = false;
};

// The largest whole number an option takes.
inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// A century, the longest run: beyond it the clock's nanoseconds would overflow.
inline constexpr std::uint64_t longest_duration_s = 100ULL * 365 * 24 * 3600;

// Reads decimal digits after an optional '+' as an unsigned 64-bit number,
// with the integer-parse messages ("invalid digit found in string").
Result<std::uint64_t> parse_u64(std::string_view text);
// Reads decimal digits after an optional '+' or '-' as a signed 64-bit number.
Result<std::int64_t> parse_i64(std::string_view text);

// Where a text read as a whole number stands against the range an option accepts.
enum class Reading { InRange, NotNumber, Below, Above };
// Reads an optional sign and decimal digits, storing the value in `value`
// when it lies in [min, max].
Reading read_whole(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& value);

// What is wrong with a metrics address, or nothing when it is right.
std::optional<std::string> metrics_address_fault(std::string_view text);

// Whether `text` is well-formed UTF-8, as every argument must be.
bool is_utf8(std::string_view text);

// A value rule: stores the value the text stands for, or says why the text is refused.
using Rule = std::function<std::optional<std::string>(const std::string& text)>;

// Rule for a 64-bit number, with the standard integer-parse messages.
template <class Field>
Rule unsigned_number(Field& field) {
    return [&field](const std::string& text) -> std::optional<std::string> {
        auto parsed = parse_u64(text);
        if (!parsed) return parsed.error();
        field = parsed.value();
        return std::nullopt;
    };
}

// The range a whole-number option accepts and what it says of a text outside it.
struct WholeRange {
    std::uint64_t min;
    std::uint64_t max;
    std::string_view not_number;
    std::string_view below;
    std::string_view above;
};

// Rule for a whole number in `range`, handed to `store` once accepted.
Rule whole_number(WholeRange range, std::function<void(std::uint64_t)> store);
// Rule for seconds with decimals, kept in milliseconds, rounded up; `what` names it in errors ("Duration").
Rule duration_seconds(std::optional<std::chrono::milliseconds>& field, std::string_view what = "Duration");
// Rule for --metrics-linger: seconds with decimals, 0 included, at most an hour.
Rule linger_seconds(std::optional<std::chrono::milliseconds>& field);
// Rule for a percentage from 0 to 100, decimals allowed; `what` names it in errors ("Maximum loss").
Rule loss_percent(std::optional<double>& field, std::string_view what = "Maximum loss");
// Rule for a port list option.
Rule port_list(PortList& field);
// Rule for a range of ports.
Rule port_range(std::optional<PortRange>& field);

// The text of the example configuration's key, which refuses to start until changed.
inline constexpr std::string_view placeholder_key = "CHANGE_ME";

// The key that `text` names, read as -k's value is; `where` names its source
// in the message ("'--key <KEY>'", "the key file /etc/brindel/key",
// "BRINDEL_KEY"). The finished message when it is no key.
Result<std::uint64_t> read_key(std::string_view text, std::string_view where);
// The key in the file `path`: its one line, white space around it ignored.
Result<std::uint64_t> read_key_file(const std::string& path);

}  // namespace brindel::cli
