#include "app/walker_controller.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
#include "report/summary_reader.hpp"
#include "engine/engine.hpp"
#include "log/log.hpp"
#include "wire/port_list.hpp"
#include "runtime/runtime.hpp"
#include "wire/socket_utils.hpp"
#include "app/role_settings.hpp"
#include "app/run_end.hpp"
#include "app/walker_check.hpp"
#include "metrics/final_metrics.hpp"
#include "metrics/walker_metrics.hpp"
#include "stats/verdicts.hpp"
#include "walker/known_blocked.hpp"
#include "walker/walker_probe.hpp"
#include "walker/walker_results.hpp"
#include "walker/walk_plan.hpp"
#include "walker/walk_ports.hpp"
#include "walker/start_at.hpp"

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
Task probe_into(const WalkerSettings& settings, const std::string& destination, ProbeOffer offer,
                std::optional<Result<ProbeOutcome>>& out) {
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

// What a phase says: go on with the next, or end the run with this status.
constexpr int go_on = -1;

// What the phases of one run share.
struct ClientRun {
    ClientRun(WalkerSettings s, Engine& e, const asio::any_io_executor& executor)
        : settings(std::move(s)), engine(e), ending(std::make_shared<InterruptListener>(executor)) {}

    WalkerSettings settings;
    Engine& engine;
    // Shared with the task that ends the run after its duration, which may outlive this one.
    std::shared_ptr<InterruptListener> ending;
    ReportTime started = now_utc();
    WalkerChecks checks;  // those the run makes, once the probe has told which it can
    RunFacts facts;
    std::string destination;
    std::optional<ProbeOutcome> probe;
    std::optional<WalkPorts> walk;
    std::uint16_t low = 0;
    std::shared_ptr<WalkPlan> plan;
    std::shared_ptr<RunResults> results;
    std::optional<WalkerAggregator> aggregator;
    std::shared_ptr<CounterSet<WalkerCounters>> counter_set = std::make_shared<CounterSet<WalkerCounters>>();
    std::optional<MetricsServer> metrics;
    std::vector<Descriptor> sockets;
    std::optional<Sender<WalkResult>> reports;
    std::optional<Receiver<WalkResult>> walks;
    std::vector<JoinHandle> sessions;
    // The sessions of one loop count into one shared record: a record per
    // session would cost as much as the session.
    std::vector<std::shared_ptr<WalkerCounters>> loop_counters;
    SessionTask last_session;
    Clock::time_point first_start;
    std::optional<WalkerReport> totals;
    // Why the run was refused (exit status 2), as its log says it.
    std::string refusal;

    // The longest wait for the replies of one round of questions to the bouncer.
    Clock::duration round() const { return std::min<Clock::duration>(settings.reply_timeout, question_round); }

    CheckRun context() {
        CheckRun c{settings, *probe, *walk, low, *ending, facts, round()};
        c.results = results.get();
        c.ports = plan ? plan->targets.size() : 0;
        c.walks = walks ? &*walks : nullptr;
        c.start = [this](std::size_t i) { return start_one(i); };
        return c;
    }

    // Starts session number i (from 0) on its loop.
    asio::awaitable<void> start_one(std::size_t i) {
        const std::size_t loop = i % engine.loops();
        std::shared_ptr<WalkerCounters>& counters = loop_counters[loop];
        if (!counters) {
            counters = std::make_shared<WalkerCounters>();
            counter_set->add(counters);
            co_await aggregator->send_counters(counters);
        }
        last_session = engine.start_session(loop, std::move(sockets[i]), plan, counters, *reports);
        sessions.push_back(last_session.task);
    }
};

// Logs the run's settings as it starts.
void log_start(const WalkerSettings& settings) {
    // A JSON line has a member "target" of its own (the log target), so the
    // address goes in as "destination" there; text lines keep "target".
    const std::string_view address_field = settings.output_mode == OutputMode::JSON ? "destination" : "target";
    BRINDEL_LOG_FIELDS(log::Level::Info, walker,
                       ({address_field, settings.target}, {"base_port", settings.base_port},
                        {"num_sessions", settings.num_sessions}, {"interval", settings.interval},
                        {"output_mode", to_string(settings.output_mode)},
                        {"client_mode", to_string(settings.client_mode)}, {"tag", settings.tag}),
                       "Starting client target");
}

// Logs why the run is refused and keeps it for the summary; the refused run's status.
int refuse(ClientRun& r, std::string why) {
    BRINDEL_ERROR(walker, "{}", why);
    r.refusal = std::move(why);
    return usage_status;
}

// Keeps the checks the run makes that the probe's answer allows. One asked
// for that needs the wire extension the bouncer lacks refuses the run as a
// command line is, before any tracer; one made by default gives way.
int keep_possible_checks(ClientRun& r, WalkerChecks asked) {
    const ProbeOutcome& probe = *r.probe;
    for (const auto& check : asked) {
        if (!check->needs().extension || probe.extension || check->by_default(r.settings)) continue;
        return refuse(r, fmt::format("{} needs the wire extension, which the bouncer at {} does not answer ({}); it "
                                     "may be of an earlier version or run with --plain-wire",
                                     check->name(), r.destination, probe.extension_off));
    }
    for (const auto& check : asked) {
        const std::uint16_t asks = check->probe_asks();
        const bool answered = probe.extension && (probe.answered & asks) == asks;
        const bool by_default = check->by_default(r.settings);
        if ((check->needs().extension && !probe.extension && by_default) || (!answered && by_default)) continue;
        if (!answered) BRINDEL_WARN(walker, "The bouncer at {} {}", r.destination, check->unanswered());
        r.checks.push_back(check);
    }
    return go_on;
}

// The probe, and what its answer decides: which checks the run can make and which ports it walks.
asio::awaitable<Result<int>> probe_phase(ClientRun& r, WalkerChecks asked) {
    const WalkerSettings& settings = r.settings;
    // An IPv6 address goes in brackets, so that the port cannot be read as part of it.
    const bool bare_v6 = settings.target.find(':') != std::string::npos && settings.target.front() != '[';
    r.destination = bare_v6 ? fmt::format("[{}]:{}", settings.target, settings.base_port)
                            : fmt::format("{}:{}", settings.target, settings.base_port);
    ProbeOffer offer{.extension = !settings.plain_wire};
    for (const auto& check : asked) {
        offer.asks |= check->probe_asks();
        check->add_to_offer(offer);
    }
    // A probe that is still unanswered when the run is to end leaves nothing to report.
    std::optional<Result<ProbeOutcome>> probed;
    if (settings.duration) {
        co_await first_of(probe_into(settings, r.destination, offer, probed), r.ending->ready(),
                          sleep_for(*settings.duration));
    } else {
        co_await first_of(probe_into(settings, r.destination, offer, probed), r.ending->ready());
    }
    if (!probed) {
        co_return Result<int>::failure(
            fmt::format("No bouncer answered the probes sent to {} before the run ended", r.destination));
    }
    if (!*probed) co_return probed->failed();
    r.probe = probed->value();
    BRINDEL_DEBUG(walker, "Resolved IP address {}", r.probe->address.to_string());
    if (const int kept = keep_possible_checks(r, std::move(asked)); kept != go_on) co_return kept;
    // A range that reaches down to port 0 is walked from port 1: nothing can be sent to port 0.
    r.low = r.probe->low == 0 ? std::uint16_t{1} : r.probe->low;
    if (r.low > r.probe->high) {
        co_return Result<int>::failure(
            fmt::format("Probe response ports {} to {} leave no port to walk", r.probe->low, r.probe->high));
    }
    // Only the probe's answer tells how many ports --target-ports must
    // hold; a wrong number is a refused command line, found before any tracer.
    Result<WalkPorts> walk = walk_ports({r.low, r.probe->high}, settings.target_ports);
    if (!walk) co_return refuse(r, walk.error());
    r.walk = walk.value();
    const std::string address = r.probe->address.to_string();
    if (const auto warning = translation_warning(settings.base_port, *r.walk, settings.target_ports.has_value(), address)) {
        BRINDEL_WARN(walker, "{}", *warning);
    }
    if (r.walk->translated()) {
        BRINDEL_INFO(walker, "Walking ports {} of {}, which lead in order to the bouncer's ports {}",
                     to_string(r.walk->target()), address, to_string(r.walk->bouncer));
    }
    co_return go_on;
}

// Whether a port answered in the walk, to ask the bouncer through.
bool a_port_is_open(const ClientRun& r) {
    if (!r.results) return false;
    const std::vector<PortOutcome> ports = r.results->port_outcomes();
    return std::any_of(ports.begin(), ports.end(), [](const PortOutcome& p) { return classify_port(p) == Verdict::Open; });
}

// Runs the checks of `phase` in their order; a check the bouncer refuses
// ends the run as a refused command line. One made by default that needs an
// open port is left out when none answered.
asio::awaitable<Result<int>> checks_phase(ClientRun& r, Phase phase) {
    for (const auto& check : r.checks) {
        if (check->phase() != phase) continue;
        if (check->needs().open_port && check->by_default(r.settings) && !a_port_is_open(r)) continue;
        CheckRun context = r.context();
        Result<CheckEnd> ended = co_await check->run(context);
        if (!ended) co_return ended.failed();
        if (ended.value() == CheckEnd::Refused) co_return refuse(r, context.refusal);
    }
    co_return go_on;
}

// The check that takes the place of the ordinary start of the sessions, if the run makes one.
std::shared_ptr<WalkerCheck> search_of(const ClientRun& r) {
    for (const auto& check : r.checks) {
        if (check->phase() == Phase::Run) return check;
    }
    return nullptr;
}

// Everything the sessions need, made before the first starts: their
// sockets, the plan, the results, the aggregator and the metrics.
Result<int> start_phase(ClientRun& r) {
    const WalkerSettings& settings = r.settings;
    Result<std::vector<Descriptor>> made = create_session_sockets(settings, r.probe->address, r.engine);
    if (!made) return made.failed();
    r.sockets = std::move(made.value());
    WalkShape shape{*r.walk, settings.client_mode, pace_of(settings)};
    for (const auto& check : r.checks) check->shape(settings, shape);
    // An adaptive deadline's ceiling bounds the round trips kept, as a fixed deadline does.
    const Clock::duration reply_timeout =
        settings.adaptive_timeout ? std::chrono::duration_cast<Clock::duration>(auto_deadline_bounds.ceiling)
                                  : settings.reply_timeout;
    r.plan = make_walk_plan(r.probe->address, shape.ports, settings.key, shape.mode, reply_timeout, shape.pace,
                            r.engine.loops(), settings.num_sessions);
    r.plan->spread_first_tracer = shape.spread_first_tracer;
    r.plan->payload = shape.payload;
    if (settings.adaptive_timeout) {
        r.plan->adaptive = auto_deadline_bounds;
        r.plan->late_window = reply_timeout;
    }
    r.results = std::make_shared<RunResults>(r.plan, settings, summary_settings(settings));
    r.aggregator.emplace(start_aggregator<WalkerKind>(
        settings.interval, settings.output_mode, settings.tag,
        [results = r.results](WalkerReport& report, bool final) { results->fill_report(report, final); },
        [ending = r.ending] { ending->interrupt(); }));
    if (settings.metrics) {
        CheckMetrics checks = [list = r.checks](RolePage& page) {
            for (const auto& check : list) check->metrics(page);
        };
        Result<MetricsServer> served =
            serve_walker_metrics(*settings.metrics, settings, run_place(to_string(r.engine.kind()), r.engine.loops()),
                                 r.counter_set, r.results, std::move(checks));
        if (!served) return served.failed();
        r.metrics.emplace(std::move(served.value()));
    }
    auto channel = make_channel<WalkResult>(settings.num_sessions);
    r.reports.emplace(std::move(channel.first));
    r.walks.emplace(std::move(channel.second));
    r.loop_counters.resize(r.engine.loops());
    r.sessions.reserve(settings.num_sessions);
    return go_on;
}

// The start: at --start-at, when given and still ahead, with the metrics
// endpoint already up; the duration counts from it. Every walker given the
// same time starts there, and a search steps on a grid from it.
asio::awaitable<int> begin_phase(ClientRun& r) {
    if (const auto& at = r.settings.start_at) {
        const StartWait wait = start_wait(*at, std::chrono::system_clock::now());
        const Clock::time_point origin = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait.wait);
        if (wait.late > std::chrono::nanoseconds::zero()) {
            BRINDEL_WARN(walker, "{}", late_start_warning(wait.late));
        } else {
            BRINDEL_INFO(walker, "Sessions start at {}, in {:.2f} s (--start-at)", format_start_at(*at),
                         std::chrono::duration<double>(wait.wait).count());
            if (co_await first_of(sleep_until(origin), r.ending->ready()) == 0) r.facts.start_origin = origin;
        }
    }
    r.first_start = Clock::now();
    if (r.settings.duration) {
        spawn([ending = r.ending, d = *r.settings.duration](TaskId) { return end_after(ending, d); });
    }
    co_return go_on;
}

// The ordinary start: every session at the pace of the client mode and --ramp.
asio::awaitable<void> start_sessions(ClientRun& r) {
    const WalkerSettings& settings = r.settings;
    InterruptListener& ending = *r.ending;
    const std::size_t count = settings.num_sessions;
    KnownBlocked known(r.plan->ports().target().low, r.plan->ports().target().high);
    for (std::size_t i = 0; i < count && !ending.interrupted(); ++i) {
        if (settings.ramp && i > 0) {
            const auto due = r.first_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                 static_cast<double>(i) / static_cast<double>(*settings.ramp)));
            if (co_await first_of(sleep_until(due), ending.ready()) == 1) break;
        }
        co_await r.start_one(i);
        if (settings.client_mode != ClientMode::Parallel) {
            const std::size_t winner = co_await first_of(
                wait_for_walk(i, count, *r.walks, r.last_session, settings.session_start_limit, known), ending.ready());
            if (winner == 1) break;
        }
    }
    if (ending.interrupted()) co_return;
    if (settings.client_mode == ClientMode::Parallel) {
        co_await first_of(wait_for_first_walks(count, *r.walks, r.sessions, settings.first_walk_limit),
                          ending.ready());
    } else {
        BRINDEL_INFO(walker, "All {} walkers active", count);
    }
}

// The walk, or the search in its place, until the run is to end: at its
// duration or a signal, once a search is over, or, in a run that only
// measures, once every session has made its first walk.
asio::awaitable<Result<int>> walk_phase(ClientRun& r, bool only_measures) {
    bool over = false;
    if (const auto search = search_of(r)) {
        CheckRun context = r.context();
        Result<CheckEnd> ended = co_await search->run(context);
        if (!ended) co_return ended.failed();
        over = ended.value() == CheckEnd::Over;
    } else {
        co_await start_sessions(r);
    }
    // The sockets now belong to their sessions (or are no longer needed); give the list's memory back.
    decltype(r.sockets)().swap(r.sockets);
    if (over && !r.ending->interrupted()) {
        BRINDEL_INFO(walker, "Capacity search over, exiting");
    } else if (only_measures && !r.ending->interrupted()) {
        BRINDEL_INFO(walker, "Checks done, exiting");
    } else {
        co_await r.ending->ready();
        announce_end(*r.ending);
    }
    co_return go_on;
}

// The metrics page as it stands once the run is over, as the endpoint serves it.
std::string final_page(const ClientRun& r) {
    std::string page;
    CheckMetrics checks = [list = r.checks](RolePage& p) {
        for (const auto& check : list) check->metrics(p);
    };
    render_walker_metrics(page, RoleLabels{"walker", r.settings.tag.value_or("")},
                          run_place(to_string(r.engine.kind()), r.engine.loops()), *r.counter_set, *r.results,
                          r.settings.metrics_per_port, checks);
    return page;
}

// What the checks leave at the end, gathered in their order.
CheckOutputs check_outputs(const ClientRun& r) {
    CheckOutputs out;
    if (r.probe) out.extension = r.probe->extension;
    for (const auto& check : r.checks) {
        check->verdict_lines(out.verdict_lines);
        if (check->expectations(out.failures)) out.expectations = true;
        out.members.push_back([check](SummaryWriter& w) { check->summary_members(w); });
        out.port_members.push_back([check](SummaryWriter& w, std::uint16_t port) { check->port_members(w, port); });
    }
    return out;
}
}  // namespace

// A run that ends before its results still leaves its summary: the
// status and why, with what the checks found so far.
Result<int> end_early(ClientRun& r, Result<int> ended) {
    if (!r.settings.summary) return ended;
    const int status = ended ? ended.value() : 1;
    std::string reason = ended ? r.refusal : ended.error();
    RunInfo run{BRINDEL_VERSION, r.started, now_utc(), summary_settings(r.settings),
                this_platform(to_string(r.engine.kind()), runtime().size())};
    if (auto failed = write_early_summary(*r.settings.summary, std::move(run), status, std::move(reason),
                                          check_outputs(r), r.totals)) {
        BRINDEL_ERROR(walker, "{}", *failed);
    }
    return ended;
}

// The phases in order: probe, checks after the probe, start, run or search,
// drain, checks after the drain, results. A phase that gives a status ends the run.
asio::awaitable<Result<int>> run_client(WalkerSettings settings, Engine& engine) {
    log_start(settings);
    ClientRun r(std::move(settings), engine, co_await asio::this_coro::executor);
    if (r.settings.summary) {
        if (auto unwritable = check_summary_path(*r.settings.summary)) co_return Result<int>::failure(*unwritable);
    }
    // A baseline that cannot be read fails the start, not the end of a long run.
    if (r.settings.baseline) {
        if (Result<StoredSummary> baseline = load_walker_summary(*r.settings.baseline); !baseline)
            co_return baseline.failed();
    }
    if (r.settings.metrics_file) {
        if (auto unwritable = check_metrics_file_path(*r.settings.metrics_file)) {
            co_return Result<int>::failure(*unwritable);
        }
    }
    WalkerChecks asked;
    bool only_measures = !r.settings.duration;
    bool measures = false;
    for (auto& check : walker_checks()) {
        if (!check->asked(r.settings)) continue;
        measures = measures || !check->by_default(r.settings);
        asked.push_back(std::move(check));
    }
    only_measures = only_measures && measures;

    Result<int> step = co_await probe_phase(r, std::move(asked));
    if (step && step.value() == go_on) step = co_await checks_phase(r, Phase::AfterProbe);
    if (step && step.value() == go_on) step = start_phase(r);
    if (step && step.value() == go_on) step = co_await begin_phase(r);
    if (step && step.value() == go_on) step = co_await walk_phase(r, only_measures);
    if (!step || step.value() != go_on) co_return end_early(r, std::move(step));

    co_await stop_sessions(*r.plan, r.sessions, engine);
    r.totals = co_await r.aggregator->finish();
    step = co_await checks_phase(r, Phase::AfterDrain);
    if (!step || step.value() != go_on) co_return end_early(r, std::move(step));

    Result<int> status = r.results->finish(*r.totals, r.started,
                                           this_platform(to_string(engine.kind()), runtime().size()), check_outputs(r));
    if (status && r.settings.metrics_file) {
        if (auto unwritten = write_metrics_file(*r.settings.metrics_file, final_page(r))) {
            BRINDEL_ERROR(walker, "{}", *unwritten);
            status = 1;
        }
    }
    // A run that ended by itself leaves its final values up for a last
    // scrape; one stopped by a signal was asked to end now.
    if (r.metrics && r.ending->signal() == 0) {
        InterruptListener lingering(co_await asio::this_coro::executor);
        r.ending->stop_listening();
        co_await linger_metrics(*r.metrics, r.settings.metrics_linger, lingering);
    }
    // Report lines that were never written (refused, or nobody read them in
    // time) leave the run failed, after its results are told.
    if (status && ReportLines::standard_output().lost_lines()) co_return 1;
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
