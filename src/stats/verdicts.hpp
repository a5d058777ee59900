#pragma once
// Port verdicts: what the walker's tracers say about each port of the range
// (open, dropped, rejected, lossy, partly blocked or unused), the block of lines that shows
// them to a person at the end of a run, and the check of the user's
// expectations against them. Counting the tracers is left to the walker.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/icmp.hpp"
#include "wire/port_list.hpp"

namespace brindel {

// What a port did with the tracers sent to it.
// PartlyBlocked: some flows (session sockets) always got through and others
// never did, as behind a limit on the flows a firewall keeps.
enum class Verdict { Open, Dropped, Rejected, Lossy, PartlyBlocked, Unused };

// The verdict's word as the verdict lines and the summary show it: "open".
std::string_view to_string(Verdict verdict);

// Round-trip figures in nanoseconds over `count` replies; all zero when count is zero.
struct RttSummary {
    std::uint64_t p50_ns = 0;
    std::uint64_t p90_ns = 0;
    std::uint64_t p99_ns = 0;
    std::uint64_t p999_ns = 0;
    std::uint64_t max_ns = 0;
    std::uint64_t count = 0;

    friend bool operator==(const RttSummary&, const RttSummary&) = default;
};

// Everything the walker counted for one port over the whole run. A tracer is
// settled when it was answered (rcvd), timed out (lost) or refused
// (unreachable); a failed send settles nothing. The *_after_first counts keep
// only the tracers a session sent after its own first walk.
struct PortOutcome {
    // The port the tracers went to at the target.
    std::uint16_t port = 0;
    std::uint64_t sent = 0;
    std::uint64_t rcvd = 0;
    std::uint64_t lost = 0;
    std::uint64_t unreachable = 0;
    std::uint64_t send_error = 0;
    std::uint64_t settled_after_first = 0;
    std::uint64_t lost_after_first = 0;
    std::uint64_t unreachable_after_first = 0;
    // The last ICMP report seen for the port, if any.
    std::optional<IcmpDetail> icmp;
    // Round trips of this port's replies (p90 and p999 may be left zero).
    RttSummary rtt;
    // The flows (session sockets) that sent it a tracer, those that got a
    // reply, and those that sent it several tracers and got no reply to any.
    std::uint64_t flows_attempted = 0;
    std::uint64_t flows_answered = 0;
    std::uint64_t flows_unanswered_repeatedly = 0;

    std::uint64_t flows_never_answered() const {
        return flows_attempted > flows_answered ? flows_attempted - flows_answered : 0;
    }
    // The bouncer's port that `port` leads to through a port translation;
    // empty when the tracers went to the bouncer's own port numbers.
    std::optional<std::uint16_t> bouncer_port;
};

// The tracers a port is judged by: those after the sessions' first walks when
// there are any, else all of them, so that a short run still gets verdicts.
struct JudgedTracers {
    std::uint64_t settled = 0;
    std::uint64_t lost = 0;
    std::uint64_t unreachable = 0;
};

// The tracers that decide the port's verdict.
JudgedTracers judged_tracers(const PortOutcome& port);

// The port's verdict: unused when nothing settled; when no judged tracer was
// answered, rejected if any was refused by ICMP and dropped if none was;
// partly blocked when more flows went unanswered through repeated tracers
// than the port's loss would leave so by chance; open when no judged tracer
// was lost or refused; lossy otherwise (some answered, some not).
Verdict classify_port(const PortOutcome& port);

// The share of judged tracers lost or refused, from 0 to 1 (0 when none settled).
double loss_share(const PortOutcome& port);

// The lines for standard error that show every port's verdict, ports sorted
// ascending, named as walked at the target (the first line also names the
// bouncer's ports when they differ); `rtt` covers all replies of the run;
// then the flows of all ports when there were any.
// Each line ends in "\n".
std::string format_verdict_block(std::span<const PortOutcome> ports, const RttSummary& rtt);

// The one "Flows: ..." line of the verdict block, "\n" included; empty when
// no flow was attempted.
std::string format_flows(std::span<const PortOutcome> ports);
// Ascending `ports` folded as fold_ports does, for a line of the verdict
// block: cut after 32 ranges with " and N more ports".
std::string fold_for_line(std::span<const std::uint16_t> ports);

// The one "Round trip: ..." line of the verdict block, "\n" included.
std::string format_round_trip(const RttSummary& rtt);

// Ports that should show one verdict, and for `rejected` one ICMP kind when
// `icmp` is given (--expect rejected:admin-prohibited=6030-6034).
struct VerdictExpectation {
    Verdict verdict = Verdict::Open;
    std::optional<IcmpKind> icmp;
    std::vector<std::uint16_t> ports;  // ascending
};

// What the user asked the run to show; port lists sorted ascending.
struct Expectations {
    // Most lost or refused tracers, in percent, after the sessions' first
    // walks, over every port not expected blocked.
    std::optional<double> max_loss_percent;
    std::vector<std::uint16_t> blocked;
    std::vector<std::uint16_t> open;
    // Most flows never answered, in percent of the flows attempted, over
    // every port not expected blocked.
    std::optional<double> max_flow_loss_percent;
    // One entry per --expect, in the order given.
    std::vector<VerdictExpectation> verdicts;
};

// The expected verdict as a failure line names it: "rejected (administratively prohibited)".
std::string expected_text(const VerdictExpectation& expected);

// One line per failed expectation, saying what was expected and what was
// measured; empty when every expectation held. `ports` sorted ascending.
std::vector<std::string> check_expectations(std::span<const PortOutcome> ports, const Expectations& expected);

// The lines of check_expectations for ports that expectations name outside
// low..high, the probed range, so that a run can refuse them before its
// first tracer; empty when every named port lies inside.
std::vector<std::string> check_expected_ports(const Expectations& expected, std::uint16_t low, std::uint16_t high);

}  // namespace brindel
