#include "app/walker_controller.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "report/aggregator.hpp"
#include "report/report_lines.hpp"
#include "report/summary.hpp"
#include "engine/engine.hpp"
#include "log/log.hpp"
#include "wire/extension.hpp"
#include "wire/port_list.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"
#include "app/role_settings.hpp"
#include "app/run_end.hpp"
#include "app/capacity_run.hpp"
#include "metrics/walker_metrics.hpp"
#include "walker/known_blocked.hpp"
#include "walker/direction_check.hpp"
#include "walker/nat_check.hpp"
#include "walker/filtering_check.hpp"
#include "walker/state_timeout_check.hpp"
#include "walker/walker_probe.hpp"
#include "walker/walker_results.hpp"
#include "walker/walk_plan.hpp"
#include "walker/walk_ports.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using log::target::walker;

namespace {

constexpr auto first_walk_poll = std::chrono::milliseconds(100);
constexpr auto first_walk_pause = std::chrono::milliseconds(10);
// The longest wait for the replies of one round of questions to the bouncer
// (the NAT check, the loss direction), shorter when the reply deadline is.
constexpr auto question_round = std::chrono::milliseconds(500);

// A time limit as the controller's warnings name it: "30s" for whole seconds.
std::string limit_text(Clock::duration limit) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    return format_duration(static_cast<std::uint64_t>(ns));
}

// Tells what a Safe session's walk changed in what is known of the ports.
void log_learnt(const WalkJudgement& judged) {
    if (!judged.now_blocked.empty()) {
        BRINDEL_INFO(walker,
                     "Ports {} are known blocked: a session got no answer there in two walks in a row; losses "
                     "there hold back no later session",
                     fold_ports(judged.now_blocked));
    }
    if (!judged.answering.empty()) {
        BRINDEL_INFO(walker, "Ports {} answered and are no longer known blocked", fold_ports(judged.answering));
    }
}

// The per-session wait of the modes Sequential and Safe: until session
// `index` reports a walk without drops, or the start limit passes without a
// report. In Safe mode every walk reported, whichever session's, teaches
// `known` what is blocked, but only the session's own walks end its wait:
// an earlier session may still be reporting, its walk clean by what the
// controller knows but not yet by what it knows itself.
asio::awaitable<void> wait_for_walk(std::size_t index, std::size_t count, Receiver<WalkResult>& results,
                                    const SessionTask& session, Clock::duration limit, KnownBlocked& known) {
    const std::size_t number = index + 1;
    Clock::time_point deadline = Clock::now() + limit;
    int failed = 0;
    for (;;) {
        const std::size_t winner = co_await first_of(results.ready(), sleep_until(deadline));
        if (winner == 0) {
            std::optional<WalkResult> result = results.try_receive();
            if (!result) {
                co_await sleep_for(first_walk_pause);
                continue;
            }
            if (const auto* first = std::get_if<FirstWalk>(&*result)) {
                BRINDEL_INFO(walker, "Walker {}/{} completed first walk in {}", number, count,
                             format_duration(first->elapsed_ns));
                co_return;
            }
            const Walk& walk = std::get<Walk>(*result);
            const WalkJudgement judged = known.judge(walk);
            if (walk.session != session.id) {
                log_learnt(judged);
                continue;
            }
            if (judged.drops == 0) {
                if (!judged.forgiven.empty()) {
                    BRINDEL_INFO(walker, "Walker {}/{} lost tracers only on ports known blocked: {}", number, count,
                                 fold_ports(judged.forgiven));
                }
                BRINDEL_INFO(walker, "Walker {}/{} completed walk in {}", number, count,
                             format_duration(walk.elapsed_ns));
                log_learnt(judged);
                co_return;
            }
            BRINDEL_INFO(walker, "Walker {}/{} failed walk with {} drops", number, count, judged.drops);
            log_learnt(judged);
            if (++failed == failed_walks_before_moving_on) {
                BRINDEL_WARN(walker,
                             "Walker {}/{} lost tracers in {} walks in a row, in the last one on ports {}; starting "
                             "the next session",
                             number, count, failed, fold_ports(walk.lost_ports));
                co_return;
            }
            deadline = Clock::now() + limit;
            continue;
        }
        if (session.task.is_finished()) {
            BRINDEL_WARN(walker, "Walker {} task finished unexpectedly", number);
        } else {
            BRINDEL_WARN(walker, "Walker {} first walk timeout ({})", number, limit_text(limit));
        }
        BRINDEL_ERROR(walker, "Walker {} channel closed (walker failed or panicked)", number);
        co_return;
    }
}

// The first-walk wait of the mode Parallel: counts reports for at most `limit`.
asio::awaitable<void> wait_for_first_walks(std::size_t count, Receiver<WalkResult>& results,
                                           const std::vector<JoinHandle>& sessions, Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::size_t completed = 0;
    while (completed < count && Clock::now() < deadline) {
        const Clock::time_point wake = std::min(deadline, Clock::now() + first_walk_poll);
        const std::size_t winner = co_await first_of(results.ready(), sleep_until(wake));
        if (winner == 0 && results.try_receive()) {
            ++completed;
            continue;
        }
        const bool any_running =
            std::any_of(sessions.begin(), sessions.end(), [](const JoinHandle& h) { return !h.is_finished(); });
        if (!any_running) break;
        co_await sleep_for(first_walk_pause);
    }
    if (completed < count) BRINDEL_WARN(walker, "{} walker(s) did not complete first walk", count - completed);
    BRINDEL_INFO(walker, "{} walker(s) have completed first walk", completed);
}

// One socket per session, made for the engine that will run it.
Result<std::vector<Descriptor>> create_session_sockets(const WalkerSettings& settings,
                                                        const asio::ip::address& target, const Engine& engine) {
    std::vector<Descriptor> sockets;
    sockets.reserve(settings.num_sessions);
    const udp::endpoint any_address = target.is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                                     : udp::endpoint(asio::ip::address_v4::any(), 0);
    for (std::size_t i = 1; i <= settings.num_sessions; ++i) {
        Result<Descriptor> made = engine.create_socket(any_address, settings.recv_buffer, settings.send_buffer);
        if (!made) {
            return Result<std::vector<Descriptor>>::failure(
                fmt::format("Walker {} socket creation failed: {}", i, made.error()), made.code());
        }
        sockets.push_back(std::move(made.value()));
    }
    return sockets;
}


// The probe as a wait that first_of can abandon: its outcome goes to `out`.
Task probe_into(const WalkerSettings& settings, const std::string& destination,
                std::optional<Result<ProbeOutcome>>& out) {
    ProbeOffer offer{.extension = !settings.plain_wire};
    if (settings.loss_direction) offer.asks |= ask_tally_begin;
    out.emplace(co_await probe_target(destination, settings.key, settings.probe_period, offer));
}

// Each session's share of the walker's rate: the least time between the
// starts of its tracers; none without a rate.
Clock::duration pace_of(const WalkerSettings& settings) {
    if (!settings.rate || *settings.rate == 0) return Clock::duration::zero();
    const auto ns = std::chrono::nanoseconds(1'000'000'000LL * settings.num_sessions /
                                             static_cast<long long>(*settings.rate));
    return std::chrono::duration_cast<Clock::duration>(ns);
}

// Stops every session and waits for them to settle their last tracers. The
// pauses of a paced run are cut short on every loop, so that the wait lasts
// at most one reply deadline.
asio::awaitable<void> stop_sessions(WalkPlan& plan, const std::vector<JoinHandle>& sessions, Engine& engine) {
    plan.stopping.store(true, std::memory_order_relaxed);
    engine.end_pacing();
    for (const JoinHandle& session : sessions) {
        const TaskOutcome outcome = co_await session.join();
        if (outcome.kind == TaskOutcome::Kind::Panicked) {
            BRINDEL_ERROR(walker, "Client task has panicked: {}", outcome.description);
        } else if (outcome.kind == TaskOutcome::Kind::Cancelled) {
            BRINDEL_ERROR(walker, "Client task was cancelled: {}", outcome.description);
        }
    }
}

// How often a session of a setup-rate search sends: often enough to keep its
// flow alive in any firewall, seldom enough that thousands of them cost little.
constexpr auto setup_search_pace = std::chrono::milliseconds(500);

// The walk that keeps a flow live in a firewall with the common UDP timeout of 30 s.
constexpr auto default_walk_bound = std::chrono::seconds(20);

// What held a search back that found no knee: its sessions, and the open files they need.
std::string walker_bound(std::uint64_t started, std::uint64_t most) {
    rlimit files{};
    const std::string limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? fmt::format("{}", files.rlim_cur) : "unknown";
    return fmt::format("{} sessions started of -n {}; this host allows {} open files", started, most, limit);
}

// The checks that run after the probe and before the sessions, each with
// sockets of its own: the filtering check, then the state timeout, which may
// last minutes and stops early when the run is to end. A bouncer that will
// not hold the replies the measurement asks for refuses it as a bouncer
// without the extension does.
struct CheckedFlows {
    FlowChecks checks;
    bool refused = false;  // the bouncer would not take part; the error is logged
};

asio::awaitable<Result<CheckedFlows>> check_flows(const WalkerSettings& settings, const ProbeOutcome& probe,
                                                  std::uint16_t low, InterruptListener& ending) {
    CheckedFlows out;
    FlowChecks& checks = out.checks;
    if (settings.filtering_check) {
        Result<FilteringCheck> checked =
            co_await check_filtering(probe.local, probe.address, settings.base_port,
                                     other_port_of(settings.base_port, low, probe.high), settings.key,
                                     settings.reply_timeout);
        if (!checked) co_return checked.failed();
        checks.filtering = checked.value();
        BRINDEL_INFO(walker, "Filtering check: {}", to_string(judge_filtering(*checks.filtering)));
    }
    if (settings.state_timeout) {
        StateTimeoutSetup setup;
        setup.probe_local = probe.local;
        setup.bouncer = probe.address;
        setup.port = settings.base_port;
        setup.key = settings.key;
        setup.longest = std::chrono::duration_cast<std::chrono::milliseconds>(*settings.state_timeout);
        setup.wait = settings.reply_timeout;
        BRINDEL_INFO(walker, "Measuring how long the firewall keeps the state of idle flows, up to {} s",
                     settings.state_timeout->count());
        Result<StateTimeoutRun> measured = co_await measure_state_timeout(setup, ending);
        if (!measured) co_return measured.failed();
        if (measured.value().refused) {
            BRINDEL_ERROR(walker, "--state-timeout cannot be measured: {}", *measured.value().refused);
            out.refused = true;
            co_return out;
        }
        checks.state_timeout = measured.value().measured;
    }
    co_return out;
}

}  // namespace

asio::awaitable<Result<int>> run_client(WalkerSettings settings, Engine& engine) {
    // A JSON line has a member "target" of its own (the log target), so the
    // address goes in as "destination" there; text lines keep "target".
    const std::string_view address_field = settings.output_mode == OutputMode::JSON ? "destination" : "target";
    BRINDEL_LOG_FIELDS(log::Level::Info, walker,
                       ({address_field, settings.target}, {"base_port", settings.base_port},
                        {"num_sessions", settings.num_sessions}, {"interval", settings.interval},
                        {"output_mode", to_string(settings.output_mode)},
                        {"client_mode", to_string(settings.client_mode)}, {"tag", settings.tag}),
                       "Starting client target");
    const auto executor = co_await asio::this_coro::executor;
    // Shared with the task that ends the run after its duration, which may outlive this one.
    const auto ending_ptr = std::make_shared<InterruptListener>(executor);
    InterruptListener& ending = *ending_ptr;
    const ReportTime started = now_utc();
    if (settings.summary) {
        if (auto unwritable = check_summary_path(*settings.summary)) co_return Result<int>::failure(*unwritable);
    }

    // A probe that is still unanswered when the run is to end leaves nothing to report.
    // An IPv6 address goes in brackets, so that the port cannot be read as part of it.
    const bool bare_v6 = settings.target.find(':') != std::string::npos && settings.target.front() != '[';
    const std::string destination = bare_v6 ? fmt::format("[{}]:{}", settings.target, settings.base_port)
                                            : fmt::format("{}:{}", settings.target, settings.base_port);
    std::optional<Result<ProbeOutcome>> probed;
    if (settings.duration) {
        co_await first_of(probe_into(settings, destination, probed), ending.ready(), sleep_for(*settings.duration));
    } else {
        co_await first_of(probe_into(settings, destination, probed), ending.ready());
    }
    if (!probed) {
        co_return Result<int>::failure(
            fmt::format("No bouncer answered the probes sent to {} before the run ended", destination));
    }
    if (!*probed) co_return probed->failed();
    const ProbeOutcome probe = probed->value();
    BRINDEL_DEBUG(walker, "Resolved IP address {}", probe.address.to_string());
    if (!probe.extension) {
        // Refused as a command line is, before any tracer: the run could not
        // measure what it was asked to.
        for (const auto& [asked, option] : {std::pair{settings.nat_check, "--nat-check"},
                                            std::pair{settings.loss_direction, "--loss-direction"},
                                            std::pair{settings.filtering_check, "--filtering-check"},
                                            std::pair{settings.state_timeout.has_value(), "--state-timeout"}}) {
            if (!asked) continue;
            BRINDEL_ERROR(walker,
                          "{} needs the wire extension, which the bouncer at {} does not answer ({}); it may be "
                          "of an earlier version or run with --plain-wire",
                          option, destination, probe.extension_off);
            co_return usage_status;
        }
    } else if (settings.loss_direction && (probe.answered & ask_tally_begin) == 0) {
        BRINDEL_WARN(walker, "The bouncer at {} could not begin counting this walker's tracers: their loss direction "
                             "will be unknown",
                     destination);
    }
    // A range that reaches down to port 0 is walked from port 1: nothing can be sent to port 0.
    const std::uint16_t low = probe.low == 0 ? std::uint16_t{1} : probe.low;
    if (low > probe.high) {
        co_return Result<int>::failure(
            fmt::format("Probe response ports {} to {} leave no port to walk", probe.low, probe.high));
    }

    // Only the probe's answer tells how many ports --target-ports must
    // hold; a wrong number is a refused command line, found before any tracer.
    const Result<WalkPorts> walk = walk_ports({low, probe.high}, settings.target_ports);
    if (!walk) {
        BRINDEL_ERROR(walker, "{}", walk.error());
        co_return usage_status;
    }
    const std::string address = probe.address.to_string();
    if (const auto warning =
            translation_warning(settings.base_port, walk.value(), settings.target_ports.has_value(), address)) {
        BRINDEL_WARN(walker, "{}", *warning);
    }
    if (walk.value().translated()) {
        BRINDEL_INFO(walker, "Walking ports {} of {}, which lead in order to the bouncer's ports {}",
                     to_string(walk.value().target()), address, to_string(walk.value().bouncer));
    }
    WireFindings wire;
    wire.extension = probe.extension;
    const Clock::duration round = std::min<Clock::duration>(settings.reply_timeout, question_round);
    if (settings.nat_check) {
        Result<NatCheck> checked = co_await check_nat(probe.local, probe.address, walk.value().target().low,
                                                   walk.value().target().high, settings.key, round);
        if (!checked) co_return checked.failed();
        wire.nat = std::move(checked.value());
    }
    Result<CheckedFlows> checked = co_await check_flows(settings, probe, low, ending);
    if (!checked) co_return checked.failed();
    if (checked.value().refused) co_return usage_status;

    Result<std::vector<Descriptor>> made = create_session_sockets(settings, probe.address, engine);
    if (!made) co_return made.failed();
    std::vector<Descriptor> sockets = std::move(made.value());

    // A search of the setup rate makes each session one flow, to the first
    // port, so that new flows come at the pace sessions start; its sessions
    // send just often enough to keep their flows alive.
    const bool searching = settings.find_capacity || settings.find_setup_rate;
    WalkPorts walked = walk.value();
    if (settings.find_setup_rate) walked.bouncer.high = walked.bouncer.low;
    const ClientMode mode = searching ? ClientMode::Parallel : settings.client_mode;
    const Clock::duration pace =
        settings.find_setup_rate ? std::max<Clock::duration>(pace_of(settings), setup_search_pace) : pace_of(settings);
    std::shared_ptr<WalkPlan> plan = make_walk_plan(probe.address, walked, settings.key, mode, settings.reply_timeout,
                                                    pace, engine.loops(), settings.num_sessions);
    // The setup-rate search spaces the starts of its sessions evenly, and
    // their first tracers with them.
    if (settings.find_setup_rate) plan->spread_first_tracer = false;
    auto results = std::make_shared<RunResults>(plan, settings, summary_settings(settings));
    results->record_checks(std::move(checked.value().checks));
    WalkerAggregator aggregator = start_aggregator<WalkerKind>(
        settings.interval, settings.output_mode, settings.tag,
        [results](WalkerReport& report, bool final) { results->fill_report(report, final); },
        [ending_ptr] { ending_ptr->interrupt(); });
    auto counter_set = std::make_shared<CounterSet<WalkerCounters>>();
    std::optional<MetricsServer> metrics;
    if (settings.metrics) {
        Result<MetricsServer> served = serve_walker_metrics(
            *settings.metrics, settings, run_place(to_string(engine.kind()), engine.loops()), counter_set, results);
        if (!served) co_return served.failed();
        metrics.emplace(std::move(served.value()));
    }

    const std::size_t count = settings.num_sessions;
    auto channel = make_channel<WalkResult>(count);
    Sender<WalkResult> results_tx = std::move(channel.first);
    Receiver<WalkResult> results_rx = std::move(channel.second);

    // The duration counts from the first session's start.
    const Clock::time_point first_start = Clock::now();
    if (settings.duration) spawn([ending_ptr, d = *settings.duration](TaskId) { return end_after(ending_ptr, d); });
    std::vector<JoinHandle> sessions;
    sessions.reserve(count);
    KnownBlocked known(plan->ports().target().low, plan->ports().target().high);
    // The sessions of one loop count into one shared record: a record per
    // session would cost as much as the session.
    std::vector<std::shared_ptr<WalkerCounters>> loop_counters(engine.loops());
    SessionTask last_session;
    const auto start_one = [&](std::size_t i) -> asio::awaitable<void> {
        const std::size_t loop = i % engine.loops();
        std::shared_ptr<WalkerCounters>& counters = loop_counters[loop];
        if (!counters) {
            counters = std::make_shared<WalkerCounters>();
            counter_set->add(counters);
            co_await aggregator.send_counters(counters);
        }
        last_session = engine.start_session(loop, std::move(sockets[i]), plan, counters, results_tx);
        sessions.push_back(last_session.task);
    };
    bool searched = false;
    if (searching) {
        CapacitySearch search(capacity_settings(settings), count, plan->targets.size());
        BRINDEL_INFO(walker, "Capacity search ({}): up to {} sessions against {} ports",
                     to_string(search.settings().kind), count, plan->targets.size());
        // A flow is live only while its walk comes back to it within the
        // firewall's state timeout: a measured one bounds the walk unless
        // the user set the bound.
        Clock::duration walk_bound = settings.max_walk_time.value_or(default_walk_bound);
        const std::optional<StateTimeout>& measured = results->checks().state_timeout;
        if (!settings.max_walk_time && measured && measured->of(FlowKind::Established).flows() > 0) {
            walk_bound = std::min<Clock::duration>(walk_bound, measured->of(FlowKind::Established).kept());
            BRINDEL_INFO(walker, "Walks of more than {:.1f} s, the state timeout measured for established flows, "
                         "will be warned of", std::chrono::duration<double>(walk_bound).count());
        }
        searched =
            co_await run_capacity_search(search, settings, *results, results_rx, ending, start_one, walk_bound);
        results->set_capacity(search.result(), walker_bound(search.result().sessions, count));
    }
    for (std::size_t i = 0; !searching && i < count && !ending.interrupted(); ++i) {
        if (settings.ramp && i > 0) {
            const auto due = first_start + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(static_cast<double>(i) /
                                                                             static_cast<double>(*settings.ramp)));
            if (co_await first_of(sleep_until(due), ending.ready()) == 1) break;
        }
        co_await start_one(i);
        if (settings.client_mode != ClientMode::Parallel) {
            const std::size_t winner = co_await first_of(
                wait_for_walk(i, count, results_rx, last_session, settings.session_start_limit, known),
                ending.ready());
            if (winner == 1) break;
        }
    }
    // The sockets now belong to their sessions (or are no longer needed); give the list's memory back.
    decltype(sockets)().swap(sockets);
    if (!ending.interrupted() && !searching) {
        if (settings.client_mode == ClientMode::Parallel) {
            co_await first_of(wait_for_first_walks(count, results_rx, sessions, settings.first_walk_limit),
                              ending.ready());
        } else {
            BRINDEL_INFO(walker, "All {} walkers active", count);
        }
    }

    if (searched && !ending.interrupted()) {
        BRINDEL_INFO(walker, "Capacity search over, exiting");
    } else {
        co_await ending.ready();
        announce_end(ending);
    }
    co_await stop_sessions(*plan, sessions, engine);
    const WalkerReport totals = co_await aggregator.finish();
    if (settings.loss_direction) {
        const std::vector<PortOutcome> outcomes = results->port_outcomes();
        Result<DirectionReport> asked = co_await check_loss_direction(probe.address, outcomes, settings.key, round);
        if (!asked) co_return asked.failed();
        wire.direction = std::move(asked.value());
    }
    Result<int> status =
        results->finish(totals, started, this_platform(to_string(engine.kind()), runtime().size()), wire);
    // A standard output that refused report lines leaves the run failed, after its results are told.
    if (status && ReportLines::standard_output().failure() != 0) co_return 1;
    co_return status;
}

std::string format_duration(std::uint64_t ns) {
    if (ns < 1000) return fmt::format("{}ns", ns);
    const char* unit = "s";
    std::uint64_t divisor = 1'000'000'000;
    if (ns < 1'000'000) {
        unit = "\xc2\xb5s";
        divisor = 1000;
    } else if (ns < 1'000'000'000) {
        unit = "ms";
        divisor = 1'000'000;
    }
    const std::uint64_t whole = ns / divisor;
    const std::uint64_t rest = ns % divisor;
    const std::uint64_t hundredths = (rest * 100 + divisor / 2) / divisor;
    if (hundredths > 99) return fmt::format("{}.00{}", whole + 1, unit);
    return fmt::format("{}.{:02}{}", whole, hundredths, unit);
}

}  // namespace brindel
