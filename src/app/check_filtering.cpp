/*
 * Runs the filtering check once after the probe and keeps its observations for the reports. The
 * raw observations are stored rather than a verdict, and the log line and the summary member each
 * derive the behaviour from them through judge_filtering, so the two agree. Until a check has
 * succeeded there is nothing stored and both report writers stay silent.
 */
#include "app/check_filtering.hpp"

#include <optional>

#include "log/log.hpp"
#include "walker/filtering_check.hpp"

namespace brindel {

namespace {

constexpr std::string_view option = "--filtering-check";
constexpr std::string_view key = "filtering_check";

class FilteringStep final : public WalkerCheck {
public:
    std::string_view name() const override { return option; }
    std::vector<OptionSpec> options() const override {
        OptionSpec o;
        o.name = option;
        o.key = key;
        o.help = "Walker: after the probe, learn whether the firewall lets in a reply from a port of the bouncer "
                 "the flow never sent to (needs a bouncer that speaks the wire extension)";
        o.needs_extension = true;
        o.most_used = true;
        return {o};
    }
    Phase phase() const override { return Phase::AfterProbe; }
    Needs needs() const override { return {.extension = true}; }
    bool asked(const WalkerSettings& s) const override { return s.checks.flag(key); }

    boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override {
        const std::uint16_t port = r.settings.base_port;
        // The flow sends to the base port, and other_port_of picks the second port from the range
        // between the walker's low and the high end the probe reported.
        Result<FilteringCheck> checked =
            co_await check_filtering(r.probe.local, r.probe.address, port, other_port_of(port, r.low, r.probe.high),
                                     r.settings.key, r.settings.reply_timeout);
        // A failure returns before found_ is set, so no verdict line or summary member comes from
        // a check that did not complete.
        if (!checked) co_return checked.failed();
        found_ = checked.value();
        BRINDEL_INFO(log::target::walker, "Filtering check: {}", to_string(judge_filtering(*found_)));
        co_return CheckEnd::Done;
    }

    void verdict_lines(std::string& out) const override {
        if (found_) out += format_filtering_line(*found_);
    }
    void summary_members(SummaryWriter& w) const override {
        if (found_) write_filtering_member(w, *found_);
    }

private:
    std::optional<FilteringCheck> found_;
};

}  // namespace

std::shared_ptr<WalkerCheck> filtering_check() { return std::make_shared<FilteringStep>(); }

void write_filtering_member(SummaryWriter& w, const FilteringCheck& check) {
    w.key("filtering");
    w.begin_object();
    w.member("behaviour", to_string(judge_filtering(check)));
    w.member("sent_to", std::uint64_t{check.sent_to});
    w.key("reply_port");
    // Port 0 stands for no reply port. It is written as null, so the key is there in both cases
    // and a reader cannot take 0 for a real port.
    if (check.reply_port != 0) {
        w.number(check.reply_port);
    } else {
        w.null();
    }
    w.member("same_port_reply", check.same_port_reply);
    w.member("other_port_reply", check.other_port_reply);
    w.member("requests", std::uint64_t{check.requests});
    w.member("replies", std::uint64_t{check.replies});
    w.end_object();
}

}  // namespace brindel
