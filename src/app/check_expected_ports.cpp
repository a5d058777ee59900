/*
 * Compares the ports named by the expectations with the probed range and refuses the run when some
 * lie outside it, passing on one message for each problem found.
 */
#include "app/check_expected_ports.hpp"

#include <string>
#include <vector>

#include "log/log.hpp"
#include "stats/verdicts.hpp"

namespace brindel {

namespace {

class ExpectedPortsStep final : public WalkerCheck {
public:
    std::string_view name() const override { return "--expect"; }
    // Its options are the walker's own expectations.
    std::vector<OptionSpec> options() const override { return {}; }
    Phase phase() const override { return Phase::AfterProbe; }
    bool asked(const WalkerSettings& s) const override {
        // One non-empty list out of the three is enough to ask for the check.
        return !s.expect.empty() || !s.expect_open.empty() || !s.expect_blocked.empty();
    }
    bool by_default(const WalkerSettings&) const override { return true; }

    boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override {
        const std::vector<std::string> outside =
            check_expected_ports(run_checks_of(r.settings).expected, r.walk.target().low, r.walk.target().high);
        if (outside.empty()) co_return CheckEnd::Done;
        // The refusal is logged once, by the controller; the lines before it here.
        for (std::size_t i = 0; i + 1 < outside.size(); ++i) BRINDEL_ERROR(log::target::walker, "{}", outside[i]);
        // The early return above guarantees a last message. With three of them, the loop logs the
        // first two and the third becomes the refusal, so none is logged twice.
        r.refusal = outside.back();
        co_return CheckEnd::Refused;
    }
};

}  // namespace

std::shared_ptr<WalkerCheck> expected_ports_check() { return std::make_shared<ExpectedPortsStep>(); }

}  // namespace brindel
