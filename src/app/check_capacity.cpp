#include "app/check_capacity.hpp"

#include "walker/start_at.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <sys/resource.h>

#include <fmt/format.h>

#include "log/log.hpp"
#include "report/report_lines.hpp"
#include "walker/capacity_lines.hpp"

namespace brindel {

namespace asio = boost::asio;
using log::target::walker;

namespace {

constexpr std::string_view flows_option = "--find-capacity";
constexpr std::string_view rate_option = "--find-setup-rate";
constexpr std::string_view flows_key = "find_capacity";
constexpr std::string_view rate_key = "find_setup_rate";

// How often a session of a setup-rate search sends: often enough to keep its
// flow alive in any firewall, seldom enough that thousands of them cost little.
constexpr auto setup_search_pace = std::chrono::milliseconds(500);

// The walk that keeps a flow live in a firewall with the common UDP timeout of 30 s.
constexpr auto default_walk_bound = std::chrono::seconds(20);

std::uint64_t microseconds(std::uint64_t ns) { return (ns + 500) / 1000; }

// The controller's own text for a duration, as its other warnings write it.
std::string seconds_text(Clock::duration d) {
    return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

// What held a search back that found no knee: its sessions, and the open files they need.
std::string walker_bound(std::uint64_t started, std::uint64_t most) {
    rlimit files{};
    const std::string limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? fmt::format("{}", files.rlim_cur) : "unknown";
    return fmt::format("{} sessions started of -n {}; this host allows {} open files", started, most, limit);
}

OptionSpec flag(std::string_view name, std::string_view key, std::string_view help) {
    OptionSpec o;
    o.name = name;
    o.key = key;
    o.help = help;
    o.group = OptionGroup::Searches;
    return o;
}

OptionSpec whole(std::string_view name, std::string_view key, std::string_view value_name, std::string_view help,
                 std::uint64_t min, std::uint64_t max, std::string_view not_number, std::string_view below,
                 std::string_view above) {
    OptionSpec o = flag(name, key, help);
    o.kind = ValueKind::Whole;
    o.value_name = value_name;
    o.min = min;
    o.max = max;
    o.not_number = not_number;
    o.below = below;
    o.above = above;
    return o;
}

OptionSpec measured(std::string_view name, std::string_view key, ValueKind kind, std::string_view value_name,
                    std::string_view help, std::string_view what) {
    OptionSpec o = flag(name, key, help);
    o.kind = kind;
    o.value_name = value_name;
    o.what = what;
    return o;
}

class CapacitySearches final : public WalkerCheck {
public:
    std::string_view name() const override { return flows_option; }
    std::vector<OptionSpec> options() const override {
        constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        const std::vector<std::string_view> flows{flows_option};
        const std::vector<std::string_view> rate{rate_option};
        const std::vector<std::string_view> either{flows_option, rate_option};
        std::vector<OptionSpec> out;
        out.push_back(flag(flows_option, flows_key,
                           "Walker: add sessions step by step until the firewall holds no more flows, and report "
                           "how many it held"));
        out.back().excludes = {"--ramp"};
        out.back().most_used = true;
        out.push_back(flag(rate_option, rate_key,
                           "Walker: start new flows at a higher rate step by step until the firewall lets no more "
                           "through, and report the rate it held"));
        out.back().excludes = {flows_option, "--ramp"};
        out.back().most_used = true;
        out.push_back(whole("--step-sessions", "step_sessions", "SESSIONS",
                            "Walker, --find-capacity: sessions each step adds (default: a twentieth of -n)", 1, 65535,
                            "Step sessions must be a number", "Step sessions must be at least 1",
                            "Step sessions must be at most 65535"));
        out.back().requires_one_of = flows;
        out.push_back(whole("--first-rate", "first_rate", "FLOWS_PER_SECOND",
                            "Walker, --find-setup-rate: new flows a second of the first step, each next step 1.25 "
                            "times more [default: 50]",
                            1, 1'000'000, "First rate must be a number", "First rate must be at least 1",
                            "First rate must be at most 1000000"));
        out.back().requires_one_of = rate;
        out.push_back(measured("--step-seconds", "step_s", ValueKind::Seconds, "SECONDS",
                               "Walker, capacity searches: the length of a step (decimals allowed) [default: 3, and "
                               "at least three reply deadlines]",
                               "Step length"));
        out.back().debug_name = "step_seconds";
        out.back().requires_one_of = either;
        out.push_back(measured("--step-threshold", "step_threshold", ValueKind::Percent, "PERCENT",
                               "Walker, capacity searches: a step fails when more than this share of its new flows "
                               "is never answered, or of the tracers on flows that worked before is lost [default: 5]",
                               "Step threshold"));
        out.back().requires_one_of = either;
        out.push_back(measured("--max-walk-time", "max_walk_time_s", ValueKind::Seconds, "SECONDS",
                               "Walker, --find-capacity: warn when a session's walk takes longer, since a firewall "
                               "forgets flows that stay idle too long [default: 20]",
                               "Walk time"));
        out.back().debug_name = "max_walk_time";
        out.back().requires_one_of = flows;
        out.push_back(whole("--expect-flows", "expect_flows", "FLOWS",
                            "Walker, --find-capacity: fail (exit status 3) unless the firewall held this many flows",
                            1, most, "Expected flows must be a number", "Expected flows must be at least 1",
                            "Expected flows must be at most 18446744073709551615"));
        out.back().requires_one_of = flows;
        out.back().group = OptionGroup::Expectations;
        out.push_back(whole("--expect-setup-rate", "expect_setup_rate", "FLOWS_PER_SECOND",
                            "Walker, --find-setup-rate: fail (exit status 3) unless the firewall let this many new "
                            "flows a second through",
                            1, most, "Expected setup rate must be a number", "Expected setup rate must be at least 1",
                            "Expected setup rate must be at most 18446744073709551615"));
        out.back().requires_one_of = rate;
        out.back().group = OptionGroup::Expectations;
        return out;
    }
    SettingsPlace place() const override { return SettingsPlace::Searches; }
    Phase phase() const override { return Phase::Run; }
    bool asked(const WalkerSettings& s) const override { return s.checks.flag(flows_key) || s.checks.flag(rate_key); }

    // A search of the setup rate makes each session one flow, to the first
    // port, so that new flows come at the pace sessions start; its sessions
    // send just often enough to keep their flows alive, and their first
    // tracers go as the sessions start, spaced evenly.
    void shape(const WalkerSettings& s, WalkShape& walk) const override {
        walk.mode = ClientMode::Parallel;
        if (!s.checks.flag(rate_key)) return;
        walk.ports.bouncer.high = walk.ports.bouncer.low;
        walk.pace = std::max<Clock::duration>(walk.pace, setup_search_pace);
        walk.spread_first_tracer = false;
    }

    asio::awaitable<Result<CheckEnd>> run(CheckRun& r) override;

    // The flows answered by then are the verdict block's Flows line's.
    void verdict_lines(std::string& out) const override {
        if (!result_) return;
        const std::optional<std::uint64_t> at_end =
            results_ != nullptr ? std::optional<std::uint64_t>(results_->flows().answered) : std::nullopt;
        out += format_capacity_result(*result_, bound_, at_end);
    }
    bool expectations(std::vector<std::string>& failures) const override;
    void summary_members(SummaryWriter& w) const override {
        if (result_) write_capacity_member(w, *result_, bound_);
    }
    // Zero until a search has made a step; what it has found so far while it runs.
    void metrics(RolePage& page) const override {
        page.gauge("brindel_walker_capacity_flows_held", "Flows the firewall held at once, as the capacity search found.",
                   flows_held_.load(std::memory_order_relaxed));
        page.gauge("brindel_walker_capacity_setup_rate_held",
                   "New flows a second the firewall let through, as the setup-rate search found.",
                   (rate_held_milli_.load(std::memory_order_relaxed) + 500) / 1000);
    }

private:
    asio::awaitable<bool> steps(CapacitySearch& search, CheckRun& r, Clock::duration walk_bound);
    void note(const CapacityStep& step);

    std::optional<CapacityResult> result_;
    std::string bound_;
    // The run's results, which outlive the verdict block.
    const RunResults* results_ = nullptr;
    std::optional<std::uint64_t> expect_flows_;
    std::optional<std::uint64_t> expect_rate_;
    // The flows held and the new flows a second held (in thousandths), for a scrape on another thread.
    std::atomic<std::uint64_t> flows_held_{0};
    std::atomic<std::uint64_t> rate_held_milli_{0};
};

asio::awaitable<Result<CheckEnd>> CapacitySearches::run(CheckRun& r) {
    const WalkerSettings& s = r.settings;
    results_ = r.results;
    expect_flows_ = s.checks.number("expect_flows");
    expect_rate_ = s.checks.number("expect_setup_rate");
    const std::size_t count = s.num_sessions;
    CapacitySearch search(capacity_settings(s), count, r.ports);
    BRINDEL_INFO(walker, "Capacity search ({}): up to {} sessions against {} ports", to_string(search.settings().kind),
                 count, r.ports);
    // A flow is live only while its walk comes back to it within the
    // firewall's state timeout: a measured one bounds the walk unless the
    // user set the bound.
    const std::optional<std::chrono::milliseconds> max_walk = s.checks.time("max_walk_time_s");
    Clock::duration walk_bound = max_walk ? Clock::duration(*max_walk) : Clock::duration(default_walk_bound);
    if (!max_walk && r.facts.established_state_kept) {
        walk_bound = std::min<Clock::duration>(walk_bound, *r.facts.established_state_kept);
        BRINDEL_INFO(walker, "Walks of more than {:.1f} s, the state timeout measured for established flows, "
                     "will be warned of", std::chrono::duration<double>(walk_bound).count());
    }
    r.facts.losses_on_purpose = true;
    const bool searched = co_await steps(search, r, walk_bound);
    result_ = search.result();
    bound_ = walker_bound(result_->sessions, count);
    if (result_->kind == CapacityKind::Flows) {
        flows_held_.store(result_->flows_held, std::memory_order_relaxed);
    } else {
        rate_held_milli_.store(static_cast<std::uint64_t>(result_->rate_held * 1000.0), std::memory_order_relaxed);
    }
    co_return searched ? CheckEnd::Over : CheckEnd::Done;
}

void CapacitySearches::note(const CapacityStep& step) {
    if (step.kind == CapacityKind::Flows) {
        flows_held_.store(step.at_end.flows.answered, std::memory_order_relaxed);
        return;
    }
    const auto milli = static_cast<std::uint64_t>(step.achieved_rate * 1000.0);
    if (milli > rate_held_milli_.load(std::memory_order_relaxed)) {
        rate_held_milli_.store(milli, std::memory_order_relaxed);
    }
}

// Runs the steps until the search is done (true) or the run ends first (false).
asio::awaitable<bool> CapacitySearches::steps(CapacitySearch& search, CheckRun& r, Clock::duration walk_bound) {
    RunResults& results = *r.results;
    std::size_t next = 0;
    bool warned = false;
    RttHistogram::Snapshot rtt_before = results.round_trips();
    const CapacitySettings& cs = search.settings();
    // Walkers started at one --start-at step together: step k of each at the start plus k steps.
    const StepStarts<Clock::time_point> grid =
        r.facts.start_origin ? StepStarts<Clock::time_point>(*r.facts.start_origin, cs.step_time)
                             : StepStarts<Clock::time_point>();
    for (std::size_t k = 0; !search.done(); ++k) {
        const std::uint64_t number = search.steps().size() + 1;
        const Clock::time_point step_start = grid.start_of(k, Clock::now());
        if (grid.aligned() && co_await first_of(sleep_until(step_start), r.ending.ready()) == 1) co_return false;
        results.begin_capacity_step(number);
        const CapacityCounts before = results.capacity_counts(number);
        const std::uint64_t sessions = search.next_sessions();
        const double rate = search.next_rate();
        for (std::uint64_t j = 0; j < sessions; ++j) {
            if (cs.kind == CapacityKind::SetupRate && j > 0) {
                const auto due = step_start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(j) / rate));
                if (co_await first_of(sleep_until(due), r.ending.ready()) == 1) co_return false;
            }
            co_await r.start(next++);
            if (r.ending.interrupted()) co_return false;
        }
        if (co_await first_of(sleep_until(step_start + cs.step_time), r.ending.ready()) == 1) co_return false;
        // A flow is live only while its session comes back to it before the
        // firewall forgets it.
        while (std::optional<WalkResult> walk = r.walks->try_receive()) {
            const auto* first = std::get_if<FirstWalk>(&*walk);
            if (first == nullptr || warned || std::chrono::nanoseconds(first->elapsed_ns) <= walk_bound) continue;
            warned = true;
            BRINDEL_WARN(walker,
                         "A session's walk took {}, longer than {} (--max-walk-time): a firewall may forget a flow "
                         "that idle, so flows may be counted that it no longer holds",
                         seconds_text(std::chrono::nanoseconds(first->elapsed_ns)), seconds_text(walk_bound));
        }
        const CapacityCounts after = results.capacity_counts(number);
        const RttHistogram::Snapshot rtt_now = results.round_trips();
        const RttHistogram::Snapshot rtt = difference(rtt_now, rtt_before);
        rtt_before = rtt_now;
        const CapacityStep& step =
            search.end_step(before, after, sessions, Clock::now() - step_start, microseconds(rtt.quantile(0.5)),
                            microseconds(rtt.quantile(0.99)));
        note(step);
        if (step.failure == StepFailure::Outage) {
            BRINDEL_WARN(walker,
                         "Capacity step {}: flows answered before lost {:.1f}% of their tracers, about as much as the "
                         "{:.1f}% of new flows never answered: an outage, not a knee; {}",
                         step.number, 100.0 * step.established_loss_share(), 100.0 * step.new_failure_share(),
                         search.done() ? "the search ends there" : "repeating the step");
        } else if (search.confirming()) {
            BRINDEL_INFO(walker, "Capacity step {} failed on {}; trying it once more before taking it for the knee",
                         step.number, to_string(step.failure));
        }
        const Result<std::string> line =
            format_capacity_step(step, now_utc(), r.settings.tag, r.settings.output_mode);
        if (line) {
            ReportLines::standard_output().write(line.value());
        } else {
            BRINDEL_ERROR(walker, "Capacity step line serialization error: {}", line.error());
        }
    }
    co_return true;
}

bool CapacitySearches::expectations(std::vector<std::string>& failures) const {
    const bool searched = result_ && result_->steps > 0;
    if (expect_flows_) {
        if (!searched) {
            failures.push_back(
                fmt::format("Expected the firewall to hold {} flows, but no search step ended", *expect_flows_));
        } else if (result_->flows_held < *expect_flows_) {
            failures.push_back(fmt::format("Expected the firewall to hold {} flows, measured {}", *expect_flows_,
                                           result_->flows_held));
        }
    }
    if (expect_rate_) {
        if (!searched) {
            failures.push_back(
                fmt::format("Expected {} new flows per second, but no search step ended", *expect_rate_));
        } else if (result_->rate_held < static_cast<double>(*expect_rate_)) {
            failures.push_back(fmt::format("Expected {} new flows per second, measured {:.1f}", *expect_rate_,
                                           result_->rate_held));
        }
    }
    return expect_flows_ || expect_rate_;
}

}  // namespace

std::shared_ptr<WalkerCheck> capacity_searches() { return std::make_shared<CapacitySearches>(); }

CapacitySettings capacity_settings(const WalkerSettings& settings) {
    const CheckValues& v = settings.checks;
    CapacitySettings c;
    c.kind = v.flag(rate_key) ? CapacityKind::SetupRate : CapacityKind::Flows;
    c.step_sessions = v.number("step_sessions").value_or(std::max<std::uint64_t>(1, settings.num_sessions / 20));
    c.first_rate = static_cast<double>(v.number("first_rate").value_or(50));
    // A step must outlast a few reply deadlines, so that the losses of the
    // flows it judges have come to light.
    const std::optional<std::chrono::milliseconds> step = v.time("step_s");
    c.step_time = step ? Clock::duration(*step)
                       : std::max<Clock::duration>(std::chrono::seconds(3), 3 * settings.reply_timeout);
    c.threshold = v.decimal("step_threshold").value_or(5.0) / 100.0;
    return c;
}

void write_capacity_member(SummaryWriter& w, const CapacityResult& c, const std::string& bound) {
    w.key("capacity");
    w.begin_object();
    w.member("search", to_string(c.kind));
    w.member("steps", c.steps);
    w.member("sessions", c.sessions);
    w.member("knee", c.knee);
    w.member("first_failure", to_string(c.first_failure));
    if (c.kind == CapacityKind::Flows) {
        w.member("flows_held", c.flows_held);
        w.member("flows_low", c.flows_low);
        w.member("flows_high", c.flows_high);
        w.member("step_flows", c.step_flows);
    } else {
        w.member("rate_held", c.rate_held);
        w.member("rate_low", c.rate_low);
        w.member("rate_high", c.rate_high);
    }
    if (!c.knee) w.member("walker_bound", std::string_view(bound));
    w.end_object();
}

}  // namespace brindel
