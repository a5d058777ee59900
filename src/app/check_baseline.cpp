#include "app/check_baseline.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "report/comparison_json.hpp"
#include "report/summary_reader.hpp"

namespace brindel {

namespace {

class BaselineStep final : public WalkerCheck {
public:
    std::string_view name() const override { return "--baseline"; }
    // Its option is the walker's own (--baseline), so that the run can read
    // the summary before its first tracer.
    std::vector<OptionSpec> options() const override { return {}; }
    Phase phase() const override { return Phase::AfterDrain; }
    bool asked(const WalkerSettings& s) const override { return s.baseline.has_value(); }
    // A comparison measures nothing of its own: the run goes on as without it.
    bool by_default(const WalkerSettings&) const override { return true; }

    boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override {
        Result<StoredSummary> stored = load_walker_summary(*r.settings.baseline);
        if (!stored) co_return stored.failed();
        std::vector<PortState> now;
        for (const PortOutcome& p : r.results->port_outcomes()) now.push_back(state_of(p));
        name_ = *r.settings.baseline;
        compared_ = compare_verdicts(stored_states(stored.value()), now, r.settings.max_loss);
        changes_.store(compared_->changes.size(), std::memory_order_relaxed);
        co_return CheckEnd::Done;
    }

    void verdict_lines(std::string& out) const override {
        if (compared_) out += format_comparison(*compared_, name_);
    }
    bool expectations(std::vector<std::string>& failures) const override {
        if (!compared_) return false;
        if (std::string failure = comparison_failure(*compared_, name_); !failure.empty())
            failures.push_back(std::move(failure));
        return true;
    }
    void summary_members(SummaryWriter& w) const override {
        if (compared_) write_baseline_member(w, *compared_, name_);
    }
    void metrics(RolePage& page) const override {
        page.gauge("brindel_walker_baseline_changed_ports",
                   "Ports whose verdict changed against the baseline summary (--baseline); 0 until the run's end.",
                   changes_.load(std::memory_order_relaxed));
    }

private:
    std::string name_;
    std::optional<VerdictComparison> compared_;
    std::atomic<std::uint64_t> changes_{0};
};

}  // namespace

std::shared_ptr<WalkerCheck> baseline_check() { return std::make_shared<BaselineStep>(); }

void write_baseline_member(SummaryWriter& w, const VerdictComparison& comparison, std::string_view baseline) {
    w.key("baseline");
    w.object_text(format_comparison_json(comparison, baseline));
}

}  // namespace brindel
