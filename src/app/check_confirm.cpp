/*
 * Probes once more the ports that stayed silent during the run and keeps what came back for the
 * verdicts and the summary. The check picks those ports from the run's results, has
 * run_confirmation send the tracers under a time limit and a wait per batch, then stores the
 * totals and the outcomes by port. The same outcomes are handed to the results as a port finding.
 * The summary writers read only what was stored, so they add nothing unless a confirmation ran to
 * its end.
 */
#include "app/check_confirm.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "walker/confirm_run.hpp"
#include "walker/confirm_silent.hpp"

namespace brindel {

namespace {

constexpr std::string_view option = "--confirm-time";
constexpr std::string_view key = "confirm_time_s";

// The longest a batch waits: an ICMP error comes back within a round trip,
// and a longer reply deadline would only spend the phase's time.
constexpr auto longest_wait = std::chrono::seconds(2);

// How long a batch waits for its errors: the reply deadline (at most
// longest_wait), or with an adaptive one four times the run's 99th
// percentile round trip, within its bounds.
Clock::duration batch_wait(const WalkerSettings& settings, const RttHistogram::Snapshot& round_trips) {
    // A fixed reply timeout of 5 s is cut to 2 s here, while one of 500 ms stays as it is.
    if (!settings.adaptive_timeout) return std::min<Clock::duration>(settings.reply_timeout, longest_wait);
    const auto p99 = std::chrono::nanoseconds(round_trips.quantile(0.99));
    // A 99th percentile of 30 ms asks for 120 ms, which the clamp then holds between the floor and
    // the ceiling. A percentile near zero still waits the floor, so late errors are not missed.
    return std::chrono::duration_cast<Clock::duration>(
        std::clamp<std::chrono::nanoseconds>(4 * p99, auto_deadline_bounds.floor, auto_deadline_bounds.ceiling));
}

class Confirm final : public WalkerCheck {
public:
    std::string_view name() const override { return option; }
    std::vector<OptionSpec> options() const override {
        OptionSpec o;
        o.name = option;
        o.key = key;
        o.kind = ValueKind::Whole;
        o.value_name = "SECONDS";
        o.help = "Walker: after the run, confirm the ports that answered nothing and got no ICMP error, with "
                 "tracers spaced for a host that rate-limits its ICMP errors, for at most this many seconds "
                 "(default 30; 0: no confirmation)";
        o.group = OptionGroup::Walker;
        o.min = 0;
        o.max = 3600;
        o.not_number = "Confirmation time must be a whole number of seconds";
        o.below = "Confirmation time must be at least 0 seconds";
        o.above = "Confirmation time must be at most 3600 seconds";
        return {o};
    }
    Phase phase() const override { return Phase::AfterDrain; }
    // A limit of 0 is the off switch, so there is no separate option to turn the check off.
    bool asked(const WalkerSettings& s) const override { return limit(s).count() > 0; }
    // Given or not, it never makes a run one that only measures.
    bool by_default(const WalkerSettings&) const override { return true; }
    // Reports the limit in force, so the default appears here when the option was not given.
    void settings(const WalkerSettings& s, std::vector<Setting>& out) const override {
        out.push_back({std::string(key), static_cast<std::uint64_t>(limit(s).count())});
    }

    boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override {
        // A search's losses were made on purpose: its silent ports are the firewall's limits, not its rules.
        if (r.facts.losses_on_purpose || r.results == nullptr) co_return CheckEnd::Done;
        std::vector<std::uint16_t> silent = silent_ports(r.results->port_outcomes());
        if (silent.empty()) co_return CheckEnd::Done;
        ConfirmSettings confirm;
        confirm.limit = limit(r.settings);
        confirm.wait = batch_wait(r.settings, r.results->round_trips());
        const Clock::time_point start = Clock::now();
        // The tracers carry the bouncer's range, as the walk's do.
        Result<ConfirmSilent> ran = co_await run_confirmation(
            ConfirmTarget{r.probe.local, r.probe.address, r.low, r.walk.bouncer.high, r.settings.key},
            std::move(silent), confirm);
        if (!ran) co_return ran.failed();
        // The totals must be taken before the move on the next line, which hands the outcomes over
        // to found_.
        totals_ = totals_of(ran.value(), confirm.limit, Clock::now() - start);
        found_ = std::make_shared<const ConfirmSilent>(std::move(ran.value()));
        // The lambda holds its own share of the outcomes, so they stay alive for as long as the
        // results keep it.
        r.results->add_port_findings(
            [found = found_](std::span<PortOutcome> ports) { record_confirmation(*found, ports); });
        co_return CheckEnd::Done;
    }

    void summary_members(SummaryWriter& w) const override {
        if (totals_) write_confirmation_member(w, *totals_);
    }
    void port_members(SummaryWriter& w, std::uint16_t port) const override {
        if (!found_) return;
        const auto ports = found_->ports();
        // Both the search and the index rest on ports() being ascending and outcomes() running
        // parallel to it. With ports 7001, 7004 and 7009, a lookup of 7004 reads outcome 1, while
        // 7005 stops at 7009, fails the equality test and writes nothing.
        const auto it = std::lower_bound(ports.begin(), ports.end(), port);
        if (it == ports.end() || *it != port) return;
        const ConfirmOutcome& o = found_->outcomes()[static_cast<std::size_t>(it - ports.begin())];
        w.key("confirm");
        w.begin_object();
        w.member("sent", o.sent);
        w.member("rcvd", o.rcvd);
        w.member("unreachable", o.unreachable);
        w.member("lost", o.lost);
        w.member("finished", o.finished);
        w.end_object();
    }

private:
    static std::chrono::seconds limit(const WalkerSettings& s) {
        // A given 0 and a missing option differ: 0 yields zero seconds and turns the check off, a
        // missing one yields default_confirm_time.
        const auto given = s.checks.number(key);
        return given ? std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*given))
                     : std::chrono::duration_cast<std::chrono::seconds>(default_confirm_time);
    }

    std::shared_ptr<const ConfirmSilent> found_;
    std::optional<ConfirmTotals> totals_;
};

}  // namespace

std::shared_ptr<WalkerCheck> confirm_check() { return std::make_shared<Confirm>(); }

void write_confirmation_member(SummaryWriter& w, const ConfirmTotals& t) {
    w.key("confirmation");
    w.begin_object();
    w.member("ports", t.ports);
    w.member("settled", t.settled);
    w.member("rejected", t.rejected);
    w.member("sent", t.sent);
    w.member("rcvd", t.rcvd);
    w.member("unreachable", t.unreachable);
    w.member("lost", t.lost);
    w.member("cut_short", t.cut_short);
    w.member("limit_s", t.limit_s);
    w.member("elapsed_s", t.elapsed_s);
    w.end_object();
}

}  // namespace brindel
