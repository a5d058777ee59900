#include "app/check_nat.hpp"

#include <optional>
#include <utility>

#include "walker/nat_check.hpp"

namespace brindel {

namespace {

constexpr std::string_view option = "--nat-check";
constexpr std::string_view key = "nat_check";

class Nat final : public WalkerCheck {
public:
    std::string_view name() const override { return option; }
    std::vector<OptionSpec> options() const override {
        OptionSpec o;
        o.name = option;
        o.key = key;
        o.help = "Walker: after the probe, learn what a NAT between walker and bouncer does to the source "
                 "addresses and ports (needs a bouncer that speaks the wire extension)";
        o.needs_extension = true;
        o.most_used = true;
        return {o};
    }
    Phase phase() const override { return Phase::AfterProbe; }
    Needs needs() const override { return {.extension = true}; }
    bool asked(const WalkerSettings& s) const override { return s.checks.flag(key); }

    boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override {
        Result<NatCheck> checked = co_await check_nat(r.probe.local, r.probe.address, r.walk.target().low,
                                                      r.walk.target().high, r.settings.key, r.round);
        if (!checked) co_return checked.failed();
        found_ = std::move(checked.value());
        co_return CheckEnd::Done;
    }

    void verdict_lines(std::string& out) const override {
        if (found_) out += format_nat_line(*found_);
    }
    void summary_members(SummaryWriter& w) const override {
        if (found_) write_nat_member(w, *found_);
    }

private:
    std::optional<NatCheck> found_;
};

}  // namespace

std::shared_ptr<WalkerCheck> nat_check() { return std::make_shared<Nat>(); }

void write_nat_member(SummaryWriter& w, const NatCheck& check) {
    const NatFindings findings = judge_nat(check);
    w.key("nat_check");
    w.begin_object();
    w.key("nat");
    w.maybe(findings.nat);
    w.key("external_addresses");
    w.begin_array();
    for (const std::string& address : findings.external_addresses) w.text(address);
    w.end_array();
    w.key("ports_preserved");
    w.maybe(findings.ports_preserved);
    w.member("mapping", to_string(findings.mapping));
    w.member("sockets", std::uint64_t{check.sockets});
    w.key("ports");
    w.begin_array();
    for (const std::uint16_t port : check.ports) w.number(port);
    w.end_array();
    w.member("requests", std::uint64_t{check.requests});
    w.member("replies", std::uint64_t{check.replies});
    w.key("observations");
    w.begin_array();
    for (const NatObservation& o : check.observations) {
        w.begin_object();
        w.member("socket", std::uint64_t{o.socket});
        w.member("local", o.local.text());
        w.member("port", std::uint64_t{o.destination_port});
        w.member("seen", o.seen.text());
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace brindel
