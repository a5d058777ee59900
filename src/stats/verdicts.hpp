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

// What the confirmation of silent ports, after the walk, sent to one port and
// what came back: a reply, an ICMP error, or nothing before the deadline.
// Its tracers are counted here only, apart from the walk's.
struct ConfirmOutcome {
    // Whether the port was to be confirmed: silent, without an ICMP error.
    bool asked = false;
    // Whether its confirmation ended (an ICMP error, a reply, or its tries
    // spent) before the phase's time ran out.
    bool finished = false;
    std::uint64_t sent = 0;
    std::uint64_t rcvd = 0;
    std::uint64_t unreachable = 0;
    std::uint64_t lost = 0;

    friend bool operator==(const ConfirmOutcome&, const ConfirmOutcome&) = default;
};

// The confirmation of the whole run: how many ports it took, how many it
// settled and found rejecting, its tracers, and whether its time ran out.
struct ConfirmTotals {
    std::uint64_t ports = 0;
    std::uint64_t settled = 0;
    std::uint64_t rejected = 0;
    std::uint64_t sent = 0;
    std::uint64_t rcvd = 0;
    std::uint64_t unreachable = 0;
    std::uint64_t lost = 0;
    bool cut_short = false;
    std::uint64_t limit_s = 0;
    double elapsed_s = 0.0;
};

// Everything the walker counted for one port over the whole run: the one
// record the verdict rule reads, so that a merge of several runs' records
// gets its verdict by the same rule. A tracer is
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
    // The errno of the port's last failed send (send_error); 0 when none
    // failed or the error is not known.
    int send_errno = 0;
    // Lost tracers whose reply came after the deadline, within the late
    // window: the port answers, slowly.
    std::uint64_t late = 0;
    // The tracers sent by the flows that never got a reply, so that the
    // loss of the flows that did can be told apart from theirs.
    std::uint64_t silent_flow_tracers = 0;
    // The confirmation after the walk, when the port had one.
    ConfirmOutcome confirm;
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
// answered, rejected if any tracer of the run (the first walks' and the
// confirmation's included) was refused by ICMP, lossy if replies came late
// or the confirmation was answered, dropped otherwise; partly blocked when
// more flows went unanswered through repeated tracers than the loss of the
// flows that did answer would leave so by chance; open when no judged tracer
// was lost or refused; lossy otherwise (some answered, some not).
Verdict classify_port(const PortOutcome& port);

// The share of judged tracers lost or refused, from 0 to 1 (0 when none settled).
double loss_share(const PortOutcome& port);

// Whether a send that failed with `error` was refused by the walker's own
// host (its firewall's output chain gives EPERM, a refused broadcast EACCES).
bool refused_by_own_host(int error);

// What a port's failed sends say, for its verdict line: empty
// when none failed or their error is not known; "the walker's own host refused every send (EPERM:
// Operation not permitted)" when its own firewall refused them (EPERM,
// EACCES), "every send failed (ENOBUFS: ...)" for other errors, "some" in
// place of "every" while other sends settled.
std::string send_error_text(const PortOutcome& port);

// The lines for standard error that show every port's verdict, ports sorted
// ascending, named as walked at the target (the first line also names the
// bouncer's ports when they differ); `rtt` covers all replies of the run;
// then the flows of all ports when there were any.
// Each line ends in "\n".
// `full_list` names where every port's verdict is (the summary file), for the
// lines that shorten a long list; empty when there is no such place.
std::string format_verdict_block(std::span<const PortOutcome> ports, const RttSummary& rtt,
                                 std::string_view full_list = {});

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
