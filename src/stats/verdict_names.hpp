#pragma once
// The names of verdicts and ICMP kinds as people and stored summaries write
// them, read back into their values, and the --expect form
// "VERDICT[:KIND]=PORTS" built on them. The verdicts themselves are
// stats/verdicts' business.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "stats/verdicts.hpp"
#include "wire/icmp.hpp"

namespace brindel {

// The verdict named as to_string(Verdict) writes it ("partly blocked"), or
// with a hyphen for the space ("partly-blocked"); nullopt for any other text.
std::optional<Verdict> verdict_named(std::string_view name);

// The ICMP kind named as to_string(IcmpKind) writes it ("administratively
// prohibited"), with hyphens for spaces, or by its short command-line name:
// port-unreachable, admin-prohibited, host-unreachable, net-unreachable, other.
std::optional<IcmpKind> icmp_kind_named(std::string_view name);

// The short command-line name of `kind`: "admin-prohibited".
std::string_view short_name(IcmpKind kind);

// Reads one --expect value, "VERDICT[:KIND]=PORTS" ("rejected:admin-prohibited=6030-6034"),
// into an expectation with its ports ascending; a KIND is only taken with
// `rejected`. The message names what is wrong.
Result<VerdictExpectation> parse_verdict_expectation(std::string_view text);

// The command-line form of `expected`, as parse_verdict_expectation reads it.
std::string to_string(const VerdictExpectation& expected);

}  // namespace brindel
