/*
 * Turns verdict and ICMP kind names into enum values by trying each known value's own name, and
 * reads and writes the command-line expectation form. Both lookups put spaces for hyphens first,
 * so one comparison covers either spelling. Parsing splits at the equals sign, then at the colon,
 * resolves the names and expands the port ranges; writing folds the ports back into ranges.
 */
#include "stats/verdict_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "wire/port_list.hpp"

namespace brindel {

namespace {

// The name lookup tries only the values listed here, so a verdict left out could be written but
// not read back.
constexpr std::array all_verdicts{Verdict::Open,  Verdict::Dropped,       Verdict::Rejected,
                                  Verdict::Lossy, Verdict::PartlyBlocked, Verdict::Unused};

constexpr std::array all_kinds{IcmpKind::PortUnreachable, IcmpKind::AdminProhibited, IcmpKind::HostUnreachable,
                               IcmpKind::NetworkUnreachable, IcmpKind::Other};

// `name` with every hyphen made a space, so that both spellings compare alike.
std::string spaced(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '-', ' ');
    return out;
}

std::string hyphened(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), ' ', '-');
    return out;
}

}  // namespace

// Case counts, and only the input is respaced: "partly-blocked" becomes "partly blocked" before it
// meets the to_string word.
std::optional<Verdict> verdict_named(std::string_view name) {
    const std::string wanted = spaced(name);
    for (const Verdict v : all_verdicts) {
        if (to_string(v) == wanted) return v;
    }
    return std::nullopt;
}

std::string_view short_name(IcmpKind kind) {
    switch (kind) {
        case IcmpKind::PortUnreachable: return "port-unreachable";
        case IcmpKind::AdminProhibited: return "admin-prohibited";
        case IcmpKind::HostUnreachable: return "host-unreachable";
        case IcmpKind::NetworkUnreachable: return "net-unreachable";
        case IcmpKind::Other: break;
    }
    // Reached for Other and for a value outside the enum.
    return "other";
}

std::optional<IcmpKind> icmp_kind_named(std::string_view name) {
    const std::string wanted = spaced(name);
    for (const IcmpKind k : all_kinds) {
        // The short names carry hyphens, so they need the same respacing as the input to match it.
        if (to_string(k) == wanted || spaced(short_name(k)) == wanted) return k;
    }
    return std::nullopt;
}

Result<VerdictExpectation> parse_verdict_expectation(std::string_view text) {
    using R = Result<VerdictExpectation>;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return R::failure(fmt::format("--expect {}: expected VERDICT[:KIND]=PORTS, as in dropped=6010-6019", text));
    }
    std::string_view head = text.substr(0, equals);
    std::string_view kind_name;
    if (const std::size_t colon = head.find(':'); colon != std::string_view::npos) {
        kind_name = head.substr(colon + 1);
        head = head.substr(0, colon);
    }
    VerdictExpectation e;
    const std::optional<Verdict> verdict = verdict_named(head);
    if (!verdict) {
        return R::failure(fmt::format(
            "--expect {}: unknown verdict '{}' (open, dropped, rejected, lossy, partly-blocked, unused)", text, head));
    }
    e.verdict = *verdict;
    // A shorter head means a colon was found. Testing this rather than kind_name makes
    // "rejected:=6010" fail as an unknown kind instead of passing as plain rejected.
    if (head.size() < text.substr(0, equals).size()) {
        if (e.verdict != Verdict::Rejected) {
            return R::failure(fmt::format("--expect {}: only 'rejected' takes an ICMP kind", text));
        }
        e.icmp = icmp_kind_named(kind_name);
        if (!e.icmp) {
            return R::failure(fmt::format("--expect {}: unknown ICMP kind '{}' (port-unreachable, admin-prohibited, "
                                          "host-unreachable, net-unreachable, other)",
                                          text, kind_name));
        }
    }
    Result<PortList> list = parse_port_list(text.substr(equals + 1));
    if (!list) return R::failure(fmt::format("--expect {}: {}", text, list.error()));
    for (const PortRange& r : list.value().ranges()) {
        // The counter is wider than a port so that a range ending at 65535 can step past it and
        // end the loop; 16 bits would wrap to 0.
        for (std::uint32_t p = r.low; p <= r.high; ++p) e.ports.push_back(static_cast<std::uint16_t>(p));
    }
    return e;
}

std::string to_string(const VerdictExpectation& expected) {
    std::string out = hyphened(to_string(expected.verdict));
    if (expected.icmp) fmt::format_to(std::back_inserter(out), ":{}", short_name(*expected.icmp));
    std::vector<PortRange> ranges;
    for (const std::uint16_t p : expected.ports) {
        // Relies on ascending ports: a lower one would be absorbed here and vanish from the text.
        // 6010, 6011, 6011, 6013 gives 6010-6011 and 6013, as the repeat leaves high unchanged.
        if (!ranges.empty() && ranges.back().high + 1 >= p) {
            ranges.back().high = std::max(ranges.back().high, p);
        } else {
            ranges.push_back(PortRange{p, p});
        }
    }
    return out + "=" + to_string(PortList(std::move(ranges)));
}

}  // namespace brindel
