/*
 * Asks the bouncer for its own counts at the end of the run and reports, port by port, where
 * tracers were lost. The two options and their absence give three modes: demanded, switched off,
 * or asked by default, and the default mode gives up early when there is nothing to explain. The
 * report is stored once and then feeds the verdict block, the summary member and the members of
 * the ports.
 */
#include "app/check_loss_direction.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "walker/direction_check.hpp"
#include "wire/extension.hpp"

namespace brindel {

namespace {

constexpr std::string_view option = "--loss-direction";
constexpr std::string_view key = "loss_direction";
constexpr std::string_view off_key = "no_loss_direction";

class LossDirection final : public WalkerCheck {
public:
    std::string_view name() const override { return option; }
    std::vector<OptionSpec> options() const override {
        OptionSpec on;
        on.name = option;
        on.key = key;
        on.help = "Walker: at the end, ask the bouncer for its counts of every blocked or lossy port to tell where "
                  "the tracers were lost (needs a bouncer that speaks the wire extension); asked by default where "
                  "the bouncer speaks it and a port is open, this makes it a must";
        on.needs_extension = true;
        OptionSpec off;
        off.name = "--no-loss-direction";
        off.key = off_key;
        off.help = "Walker: do not ask the bouncer for the loss direction at the end";
        off.excludes = {option};
        return {on, off};
    }
    Phase phase() const override { return Phase::AfterDrain; }
    Needs needs() const override { return {.extension = true, .open_port = true}; }
    // With neither option, asked and by_default are both true; --loss-direction leaves asked true
    // and makes by_default false; --no-loss-direction makes asked false.
    bool asked(const WalkerSettings& s) const override { return !s.checks.flag(off_key); }
    bool by_default(const WalkerSettings& s) const override { return !s.checks.flag(key); }
    // The query comes after the drain, but the bouncer has to be counting by then, so the request
    // to begin travels with the probe.
    std::uint16_t probe_asks() const override { return ask_tally_begin; }
    std::string_view unanswered() const override {
        return "could not begin counting this walker's tracers: their loss direction will be unknown";
    }
    void settings(const WalkerSettings& s, std::vector<Setting>& out) const override {
        // Records the outcome of the options, not the flag itself, so a run with neither option
        // shows true.
        out.push_back({std::string(key), asked(s)});
    }

    boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override {
        const std::vector<PortOutcome> outcomes = r.results->port_outcomes();
        // Asked by default, it speaks only where a port lost tracers that
        // were not sent to be lost.
        if (by_default(r.settings) &&
            (r.facts.losses_on_purpose || std::none_of(outcomes.begin(), outcomes.end(), lost_tracers))) {
            co_return CheckEnd::Done;
        }
        Result<DirectionReport> asked_now =
            co_await check_loss_direction(r.probe.address, outcomes, r.settings.key, r.round);
        if (!asked_now) co_return asked_now.failed();
        found_ = std::move(asked_now.value());
        co_return CheckEnd::Done;
    }

    void verdict_lines(std::string& out) const override {
        if (found_) out += format_direction_block(*found_);
    }
    void summary_members(SummaryWriter& w) const override {
        if (found_) write_loss_direction_member(w, *found_);
    }
    void port_members(SummaryWriter& w, std::uint16_t port) const override {
        if (found_) write_direction_port_member(w, *found_, port);
    }

private:
    std::optional<DirectionReport> found_;
};

}  // namespace

std::shared_ptr<WalkerCheck> loss_direction_check() { return std::make_shared<LossDirection>(); }

void write_loss_direction_member(SummaryWriter& w, const DirectionReport& report) {
    w.key("loss_direction");
    w.begin_object();
    w.key("asked_through");
    // Null here tells a report without a port to ask through from one that has it.
    if (report.through) {
        w.number(*report.through);
    } else {
        w.null();
    }
    w.member("queries", report.queries);
    w.member("replies", report.replies);
    w.end_object();
}

void write_direction_port_member(SummaryWriter& w, const DirectionReport& report, std::uint16_t port) {
    // The report's ports must be in ascending order for this search. A port that is not in the
    // report gets no "direction" member at all.
    const auto it = std::lower_bound(report.ports.begin(), report.ports.end(), port,
                                     [](const PortDirection& p, std::uint16_t n) { return p.port < n; });
    if (it == report.ports.end() || it->port != port) return;
    // Counts may be absent, or present but not marked as counted. Either way both numbers become
    // null, since a 0 would claim that the bouncer had counted and seen nothing.
    const bool counted = it->counts && it->counts->counted;
    w.key("direction");
    w.begin_object();
    w.member("where", std::string_view(it->where));
    w.key("bouncer_received");
    if (counted) {
        w.number(it->counts->received);
    } else {
        w.null();
    }
    w.key("bouncer_local_drops");
    if (counted) {
        w.number(it->counts->local_drops);
    } else {
        w.null();
    }
    w.end_object();
}

}  // namespace brindel
