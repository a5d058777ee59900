#include "app/check_loss_direction.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "walker/direction_check.hpp"
#include "walker/walker_probe.hpp"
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
    bool asked(const WalkerSettings& s) const override { return !s.checks.flag(off_key); }
    bool by_default(const WalkerSettings& s) const override { return !s.checks.flag(key); }
    std::uint16_t probe_asks() const override { return ask_tally_begin; }
    std::string_view unanswered() const override {
        return "could not begin counting this walker's tracers: their loss direction will be unknown";
    }
    // The bouncer keys this run's counts by the run id, which every tracer
    // carries as its payload, so that neither another walker on this host
    // nor a forged begin from its address can reset them.
    void add_to_offer(ProbeOffer& offer) const override {
        offer.asks |= ask_run;
        offer.run_id = run_id_;
    }
    void shape(const WalkerSettings&, WalkShape& walk) const override { walk.payload = run_id_; }
    void settings(const WalkerSettings& s, std::vector<Setting>& out) const override {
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
        // A bouncer of an earlier version counts by address only; 0 asks it so.
        const bool by_run = (r.probe.answered & ask_run) != 0;
        if (!by_run) {
            BRINDEL_WARN(log::target::walker,
                         "The bouncer counts this walker's tracers by its address only (it may be of an earlier "
                         "version): other walkers on this host may disturb their loss direction");
        }
        Result<DirectionReport> asked_now = co_await check_loss_direction(r.probe.address, outcomes, r.settings.key,
                                                                          r.round, by_run ? run_id_ : 0);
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
    std::uint64_t run_id_ = nonzero_random();
    std::optional<DirectionReport> found_;

    static std::uint64_t nonzero_random() {
        std::uint64_t id = 0;
        while (id == 0) id = random_u64();
        return id;
    }
};

}  // namespace

std::shared_ptr<WalkerCheck> loss_direction_check() { return std::make_shared<LossDirection>(); }

void write_loss_direction_member(SummaryWriter& w, const DirectionReport& report) {
    w.key("loss_direction");
    w.begin_object();
    w.key("asked_through");
    if (report.through) {
        w.number(*report.through);
    } else {
        w.null();
    }
    w.member("queries", report.queries);
    w.member("replies", report.replies);
    w.member("counted_by", std::string_view(report.by_address ? "address" : "run"));
    w.end_object();
}

void write_direction_port_member(SummaryWriter& w, const DirectionReport& report, std::uint16_t port) {
    const auto it = std::lower_bound(report.ports.begin(), report.ports.end(), port,
                                     [](const PortDirection& p, std::uint16_t n) { return p.port < n; });
    if (it == report.ports.end() || it->port != port) return;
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
