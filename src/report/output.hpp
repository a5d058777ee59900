#pragma once
// Report lines: turns one walker or bouncer report into one line of text or
// JSON and writes it to standard output with a single write, so that lines
// never interleave. When and what to report is the aggregator's business.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "stats/counters.hpp"
#include "report/output_mode.hpp"
#include "runtime/result.hpp"

namespace brindel {

// The exact bytes of a walker report line, line feed included; fails only
// when the JSON form cannot be serialised.
Result<std::string> format_walker_report(const WalkerReport& report, OutputMode mode);

// The exact bytes of a bouncer report line, line feed included; fails only
// when the JSON form cannot be serialised.
Result<std::string> format_bouncer_report(const BouncerReport& report, OutputMode mode);

// One member of a line that is no report: a count, a decimal or a word.
struct LineMember {
    using Value = std::variant<std::uint64_t, double, std::string_view>;
    std::string_view name;
    Value value;
};

// The exact bytes of a line of named members in the form of report lines:
// in text "HH:MM:SS.mmm name: value ... tag: T" (decimals with one digit
// after the point), in JSON one object with the timestamp and the tag first.
Result<std::string> format_member_line(const std::optional<ReportTime>& timestamp,
                                       const std::optional<std::string>& tag, std::span<const LineMember> members,
                                       OutputMode mode);

// Writes a walker report line to standard output (a serialisation failure is
// logged and the line dropped); false only when standard output refused the line.
bool print_walker_report(const WalkerReport& report, OutputMode mode);

// Writes a bouncer report line to standard output (a serialisation failure is
// logged and the line dropped); false only when standard output refused the line.
bool print_bouncer_report(const BouncerReport& report, OutputMode mode);

}  // namespace brindel
