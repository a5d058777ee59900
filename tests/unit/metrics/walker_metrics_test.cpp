// The walker's metrics page with the state-timeout measurement, as that
// check writes it into the page: one gauge sample per kind of flow for each
// end of its bracket, written out by hand.

#include "metrics/walker_metrics.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "app/check_state_timeout.hpp"
#include "walker/walk_plan.hpp"

namespace brindel {
namespace {

using namespace std::chrono_literals;

// The lines of `page` that begin with `prefix`.
std::string lines_of(const std::string& page, const std::string& prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < page.size()) {
        const std::size_t end = page.find('\n', at);
        // The count takes in the line feed, so the lines that are kept join up just as they stood
        // on the page.
        const std::string line = page.substr(at, end - at + 1);
        // With a start of 0, rfind can match only at the beginning of the line. HELP and TYPE
        // lines begin with `#` and so do not match a metric name.
        if (line.rfind(prefix, 0) == 0) out += line;
        at = end == std::string::npos ? page.size() : end + 1;
    }
    return out;
}

std::string page_with(const std::optional<StateTimeout>& measured) {
    auto plan = make_walk_plan(boost::asio::ip::address_v4::loopback(), WalkPorts::untranslated({7000, 7001}), 5,
                               ClientMode::Parallel, 1s, Clock::duration::zero(), 1);
    WalkerSettings settings;
    RunResults results(plan, settings, {});
    const CheckMetrics checks = [&measured](RolePage& page) {
        if (measured) write_state_timeout_metrics(page, *measured);
    };
    std::string page;
    render_walker_metrics(page, RoleLabels{"walker", ""}, RunPlace{"epoll", 1, "6.1", "host"},
                          CounterSet<WalkerCounters>(), results, false, checks);
    return page;
}

TEST(walker_metrics, the_state_timeout_bracket_is_two_gauges_by_kind_of_flow) {
    StateTimeout m;
    m.longest = 16000ms;
    m.round_trip = 200us;
    m.of(FlowKind::Unreplied).add(4986ms, true);
    m.of(FlowKind::Unreplied).add(5013ms, false);
    m.of(FlowKind::Established).add(16000ms, true);
    const std::string page = page_with(m);
    EXPECT_EQ(lines_of(page, "brindel_walker_state_"),
              "brindel_walker_state_kept_seconds{role=\"walker\",tag=\"\",kind=\"unreplied\"} 4.986\n"
              "brindel_walker_state_kept_seconds{role=\"walker\",tag=\"\",kind=\"established\"} 16\n"
              "brindel_walker_state_gone_seconds{role=\"walker\",tag=\"\",kind=\"unreplied\"} 5.014\n");
    EXPECT_NE(page.find("# TYPE brindel_walker_state_kept_seconds gauge\n"), std::string::npos);
    EXPECT_NE(page.find("# TYPE brindel_walker_state_gone_seconds gauge\n"), std::string::npos);
    // A run without the measurement has neither family.
    EXPECT_EQ(page_with(std::nullopt).find("brindel_walker_state_"), std::string::npos);
}

}  // namespace
}  // namespace brindel
