#include "app/check_bouncer_drops.hpp"

#include <optional>

#include "stats/bouncer_drops.hpp"
#include "walker/bouncer_totals_check.hpp"
#include "wire/extension.hpp"

namespace brindel {

namespace {

class BouncerDropsCheck final : public WalkerCheck {
public:
    std::string_view name() const override { return "the bouncer's own drops"; }
    std::vector<OptionSpec> options() const override { return {}; }
    Phase phase() const override { return Phase::AfterDrain; }
    Needs needs() const override { return {.extension = true}; }
    bool asked(const WalkerSettings&) const override { return true; }
    bool by_default(const WalkerSettings&) const override { return true; }
    std::uint16_t probe_asks() const override { return ask_totals; }
    std::string_view unanswered() const override { return "does not tell its own totals"; }
    void settings(const WalkerSettings&, std::vector<Setting>&) const override {}

    // A search drives the firewall past its limits on purpose, and a walker
    // that lost nothing has nothing for the bouncer's drops to explain: then
    // nothing more is sent.
    boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override {
        if (r.facts.losses_on_purpose) co_return CheckEnd::Done;
        const std::vector<PortOutcome> outcomes = r.results->port_outcomes();
        for (const PortOutcome& p : outcomes) {
            sent_ += p.sent;
            lost_ += p.lost;
        }
        const DropsAnswer asked = co_await drops_since(r.probe, r.settings.base_port, r.probe.totals, lost_, outcomes,
                                                       r.settings.key, r.round);
        found_ = asked.drops;
        queries_ = asked.queries;
        co_return CheckEnd::Done;
    }

    void verdict_lines(std::string& out) const override {
        if (found_) out += format_bouncer_drops_line(*found_, sent_, lost_);
    }

    // The questions sent, so that a count of what crossed a firewall can add
    // them up, and what the bouncer received and dropped during the run.
    void summary_members(SummaryWriter& w) const override {
        w.key("bouncer_drops");
        w.begin_object();
        w.member("queries", queries_);
        w.key("received");
        if (found_) {
            w.number(found_->received);
        } else {
            w.null();
        }
        w.key("dropped");
        if (found_) {
            w.number(found_->dropped);
        } else {
            w.null();
        }
        w.end_object();
    }

private:
    std::optional<BouncerDrops> found_;
    std::uint64_t queries_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t lost_ = 0;
};

}  // namespace

std::shared_ptr<WalkerCheck> bouncer_drops_check() { return std::make_shared<BouncerDropsCheck>(); }

}  // namespace brindel
