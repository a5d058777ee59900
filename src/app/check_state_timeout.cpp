#include "app/check_state_timeout.hpp"

#include <optional>

#include <fmt/format.h>

#include "bouncer/hold_limits.hpp"
#include "log/log.hpp"
#include "walker/state_timeout_check.hpp"

namespace brindel {

namespace {

constexpr std::string_view option = "--state-timeout";
constexpr std::string_view key = "state_timeout_s";

class StateTimeoutStep final : public WalkerCheck {
public:
    std::string_view name() const override { return option; }
    std::vector<OptionSpec> options() const override {
        OptionSpec o;
        o.name = option;
        o.key = key;
        o.kind = ValueKind::Whole;
        o.value_name = "MAX_SECONDS";
        o.help = "Walker: after the probe, measure how long the firewall keeps the state of an idle flow, up to "
                 "this many seconds (needs a bouncer that speaks the wire extension)";
        o.min = 1;
        o.max = static_cast<std::uint64_t>(longest_delay_cap.count());
        o.not_number = "State timeout must be a whole number of seconds";
        o.below = "State timeout must be at least 1 second";
        o.above = "State timeout must be at most 3600 seconds";
        o.needs_extension = true;
        o.most_used = true;
        return {o};
    }
    Phase phase() const override { return Phase::AfterProbe; }
    Needs needs() const override { return {.extension = true}; }
    bool asked(const WalkerSettings& s) const override { return s.checks.number(key).has_value(); }

    boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override {
        const std::uint64_t longest = *r.settings.checks.number(key);
        StateTimeoutSetup setup;
        setup.probe_local = r.probe.local;
        setup.bouncer = r.probe.address;
        setup.port = r.settings.base_port;
        setup.key = r.settings.key;
        setup.longest = std::chrono::seconds(longest);
        setup.wait = r.settings.reply_timeout;
        BRINDEL_INFO(log::target::walker, "Measuring how long the firewall keeps the state of idle flows, up to {} s",
                     longest);
        Result<StateTimeoutRun> measured = co_await measure_state_timeout(setup, r.ending);
        if (!measured) co_return measured.failed();
        if (measured.value().refused) {
            r.refusal = fmt::format("--state-timeout cannot be measured: {}", *measured.value().refused);
            co_return CheckEnd::Refused;
        }
        found_ = measured.value().measured;
        if (found_->of(FlowKind::Established).flows() > 0) {
            r.facts.established_state_kept = found_->of(FlowKind::Established).kept();
        }
        co_return CheckEnd::Done;
    }

    void verdict_lines(std::string& out) const override {
        if (found_) out += format_state_timeout_lines(*found_);
    }
    void summary_members(SummaryWriter& w) const override {
        if (found_) write_state_timeout_member(w, *found_);
    }
    void metrics(RolePage& page) const override {
        if (found_) write_state_timeout_metrics(page, *found_);
    }

private:
    // Set before the sessions start, and so before the metrics are served.
    std::optional<StateTimeout> found_;
};

}  // namespace

std::shared_ptr<WalkerCheck> state_timeout_check() { return std::make_shared<StateTimeoutStep>(); }

void write_state_timeout_member(SummaryWriter& w, const StateTimeout& m) {
    w.key("state_timeout");
    w.begin_object();
    for (const FlowKind kind : flow_kinds) {
        const StateBracket& b = m.of(kind);
        w.key(to_string(kind));
        w.begin_object();
        const auto gone = gone_by(m, kind);
        w.key("kept_s");
        w.seconds(b.flows() > 0 ? std::optional(b.kept()) : std::nullopt);
        w.key("gone_s");
        w.seconds(gone);
        w.key("resolution_s");
        w.seconds(gone ? std::optional(resolution_at(*gone)) : std::nullopt);
        w.member("flows", b.flows());
        w.member("contradicted", b.contradicted());
        w.end_object();
    }
    w.key("longest_s");
    w.seconds(m.longest);
    w.member("rounds", std::uint64_t{m.rounds});
    w.key("round_trip_us");
    w.microseconds(static_cast<std::uint64_t>(m.round_trip.count()) * 1000);
    w.member("void_flows", m.void_flows);
    w.member("cut_short", m.cut_short);
    w.end_object();
}

// A kind no flow measured has neither end, and one that never lost its state has no gone.
void write_state_timeout_metrics(RolePage& page, const StateTimeout& m) {
    std::vector<RolePage::LabelledValue> kept;
    std::vector<RolePage::LabelledValue> gone;
    for (const FlowKind kind : flow_kinds) {
        if (m.of(kind).flows() == 0) continue;
        kept.push_back({to_string(kind), static_cast<double>(m.of(kind).kept().count()) / 1000.0});
        if (const auto upper = gone_by(m, kind)) {
            gone.push_back({to_string(kind), static_cast<double>(upper->count()) / 1000.0});
        }
    }
    page.labelled_gauge("brindel_walker_state_kept_seconds",
                        "The longest idle time after which the firewall still let a reply of the flow in.", "kind",
                        kept);
    page.labelled_gauge("brindel_walker_state_gone_seconds",
                        "The idle time by which the firewall had dropped the state of the flow.", "kind", gone);
}

}  // namespace brindel
