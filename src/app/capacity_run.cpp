/*
 * Drives a capacity search from step to step and turns the walker's options into the settings it
 * works by. Each step takes a snapshot of the run's counts, starts its sessions through the
 * caller's callback, waits until the step's time is up, drains the queued walk results and hands
 * both snapshots to the search, which judges them. The search decides the size and rate of the
 * next step and whether there is one; the loop supplies the timing. The timed waits also watch for
 * the end of the run, which leaves an unfinished step without a judgement or a line.
 */
#include "app/capacity_run.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"
#include "report/report_lines.hpp"
#include "walker/capacity_lines.hpp"

namespace brindel {

namespace asio = boost::asio;
using log::target::walker;

namespace {

// Rounds to the nearest microsecond, halves upwards: 1499 ns gives 1 and 1500 ns gives 2.
std::uint64_t microseconds(std::uint64_t ns) { return (ns + 500) / 1000; }

// The controller's own text for a duration, as its other warnings write it.
std::string seconds_text(Clock::duration d) {
    return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

CapacitySettings capacity_settings(const WalkerSettings& settings) {
    CapacitySettings c;
    c.kind = settings.find_setup_rate ? CapacityKind::SetupRate : CapacityKind::Flows;
    // A twentieth of the sessions by default, but at least one: 100 sessions give 5, while 10
    // would give 0 and a step that adds nothing.
    c.step_sessions = settings.step_sessions.value_or(std::max<std::uint64_t>(1, settings.num_sessions / 20));
    c.first_rate = static_cast<double>(settings.first_rate.value_or(50));
    // A step must outlast a few reply deadlines, so that the losses of the
    // flows it judges have come to light.
    c.step_time = settings.step_seconds.value_or(std::max<Clock::duration>(std::chrono::seconds(3),
                                                                             3 * settings.reply_timeout));
    // Given in percent, kept as a fraction: the default 5 becomes 0.05.
    c.threshold = settings.step_threshold.value_or(5.0) / 100.0;
    return c;
}

asio::awaitable<bool> run_capacity_search(CapacitySearch& search, const WalkerSettings& settings,
                                          RunResults& results, Receiver<WalkResult>& walks,
                                          InterruptListener& ending,
                                          std::function<asio::awaitable<void>(std::size_t)> start,
                                          Clock::duration walk_bound) {
    // Counts on over all steps, so no session number is started twice.
    std::size_t next = 0;
    bool warned = false;
    RttHistogram::Snapshot rtt_before = results.round_trips();
    const CapacitySettings& cs = search.settings();
    while (!search.done()) {
        const CapacityCounts before = results.capacity_counts();
        const Clock::time_point step_start = Clock::now();
        const std::uint64_t sessions = search.next_sessions();
        const double rate = search.next_rate();
        for (std::uint64_t j = 0; j < sessions; ++j) {
            if (cs.kind == CapacityKind::SetupRate && j > 0) {
                // Reckoned from the start of the step, not from the previous session, so that
                // small delays do not add up: at 50 a second, session 10 is due 200 ms in.
                const auto due = step_start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(j) / rate));
                if (co_await first_of(sleep_until(due), ending.ready()) == 1) co_return false;
            }
            co_await start(next++);
            if (ending.interrupted()) co_return false;
        }
        if (co_await first_of(sleep_until(step_start + cs.step_time), ending.ready()) == 1) co_return false;
        // A flow is live only while its session comes back to it before the
        // firewall forgets it.
        while (std::optional<WalkResult> walk = walks.try_receive()) {
            const auto* first = std::get_if<FirstWalk>(&*walk);
            if (first == nullptr || warned || std::chrono::nanoseconds(first->elapsed_ns) <= walk_bound) continue;
            warned = true;
            BRINDEL_WARN(walker,
                         "A session's walk took {}, longer than {} (--max-walk-time): a firewall may forget a flow "
                         "that idle, so flows may be counted that it no longer holds",
                         seconds_text(std::chrono::nanoseconds(first->elapsed_ns)), seconds_text(walk_bound));
        }
        const CapacityCounts after = results.capacity_counts();
        const RttHistogram::Snapshot rtt_now = results.round_trips();
        // The histogram covers the whole run; subtracting the previous step's snapshot leaves the
        // round trips of this step alone.
        const RttHistogram::Snapshot rtt = difference(rtt_now, rtt_before);
        rtt_before = rtt_now;
        const CapacityStep& step =
            search.end_step(before, after, sessions, Clock::now() - step_start, microseconds(rtt.quantile(0.5)),
                            microseconds(rtt.quantile(0.99)));
        results.note_capacity_step(step);
        const Result<std::string> line = format_capacity_step(step, now_utc(), settings.tag, settings.output_mode);
        if (line) {
            ReportLines::standard_output().write(line.value());
        } else {
            BRINDEL_ERROR(walker, "Capacity step line serialization error: {}", line.error());
        }
    }
    // Reached only when the search itself is done; an interrupted run has returned false above.
    co_return true;
}

}  // namespace brindel
