#pragma once
// The seam between the walker controller and its checks and searches. Each
// one declares, in one class: its options, the phase it runs in, what it
// needs of the bouncer, how it shapes the walk, and what it leaves at the
// end: verdict lines, expectations, summary members and metrics, written
// through the writers that report/ and metrics/ hand it. The controller runs
// the phases in order and names no check; check_list.cpp lists them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/option_spec.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "report/summary.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "walker/walk_plan.hpp"
#include "walker/walk_ports.hpp"
#include "walker/walker_probe.hpp"
#include "walker/walker_results.hpp"
#include "walker/walker_settings.hpp"

namespace brindel {

// When a check runs.
enum class Phase {
    AfterProbe,  // after the probe, before the sessions start, with sockets of its own
    Run,         // in place of the ordinary start of the sessions: a search
    AfterDrain,  // once every session has stopped and settled its tracers
};

// What a check needs of the bouncer and the walk.
struct Needs {
    bool extension = false;  // the wire extension
    bool open_port = false;  // a port that answered, to ask through
};

// Where a check's settings stand among the walker's, in the summary and the debug form.
enum class SettingsPlace { Searches, Checks };

// What the checks learn for one another, without naming each other.
struct RunFacts {
    // The longest idle time after which an established flow's reply still
    // got in, when the state timeout was measured.
    std::optional<Clock::duration> established_state_kept;
    // The run drove the firewall past its limits on purpose (a search):
    // its losses say nothing of where tracers get lost.
    bool losses_on_purpose = false;
    // The instant the sessions began at --start-at, on this host's clock:
    // walkers given the same time begin there, and a search's steps at it
    // plus whole steps. Unset without --start-at, or when it had passed.
    std::optional<Clock::time_point> start_origin;
};

// How the sessions walk; a search may change it before they start.
struct WalkShape {
    WalkPorts ports;
    ClientMode mode = ClientMode::Safe;
    Clock::duration pace = Clock::duration::zero();
    bool spread_first_tracer = true;
    // The payload every tracer carries; 0 for a check word of each session's own.
    std::uint64_t payload = 0;
};

// What a check is given in its phase. The members from `results` on are
// set from the start of the sessions.
struct CheckRun {
    const WalkerSettings& settings;
    const ProbeOutcome& probe;
    const WalkPorts& walk;  // the ports walked, as the probe found them
    std::uint16_t low = 0;  // the lowest bouncer port walked (the probe's, or 1)
    InterruptListener& ending;
    RunFacts& facts;
    // The longest wait for the replies of one round of questions to the bouncer.
    Clock::duration round{};
    RunResults* results = nullptr;
    std::size_t ports = 0;  // the ports each session walks
    Receiver<WalkResult>* walks = nullptr;
    std::function<boost::asio::awaitable<void>(std::size_t)> start = {};  // starts session i (from 0)
    // Why the bouncer would not take part, when a check ends Refused: the log line, also the summary's.
    std::string refusal = {};
};

// How a check's phase ended.
enum class CheckEnd {
    Done,     // it did its part
    Refused,  // the bouncer would not take part (CheckRun::refusal says why): the run exits 2
    Over,     // a search came to its end: the run ends
};

class WalkerCheck {
public:
    virtual ~WalkerCheck() = default;

    // The option that names it in messages: "--nat-check".
    virtual std::string_view name() const = 0;
    // Its options, in the order of the help page and of the settings.
    virtual std::vector<OptionSpec> options() const = 0;
    virtual SettingsPlace place() const { return SettingsPlace::Checks; }
    virtual Phase phase() const = 0;
    virtual Needs needs() const { return {}; }

    // Whether the run makes it, by its options or by default.
    virtual bool asked(const WalkerSettings& settings) const = 0;
    // Whether it runs by default rather than because an option asked: then
    // a need the bouncer does not meet skips it in silence instead of
    // refusing the run, and it does not make the run one that only measures.
    virtual bool by_default(const WalkerSettings&) const { return false; }
    // What the probe must ask of the bouncer for it (ask_* of wire/extension.hpp),
    // and what the warning says when the bouncer does not answer that.
    virtual std::uint16_t probe_asks() const { return 0; }
    virtual std::string_view unanswered() const { return {}; }
    // Adds to the probe's offer what probe_asks() cannot say: asks whose
    // answer the check weighs itself, and the values they carry.
    virtual void add_to_offer(ProbeOffer&) const {}
    // Its settings as the summary's `settings` shows them; by default each
    // option's value by its kind, null or false when not given.
    virtual void settings(const WalkerSettings& settings, std::vector<Setting>& out) const;
    // Changes how the sessions walk (a search's flows), before they start.
    virtual void shape(const WalkerSettings&, WalkShape&) const {}

    // Makes the check in its phase; fails only where the run cannot go on.
    virtual boost::asio::awaitable<Result<CheckEnd>> run(CheckRun& run) = 0;

    // What it leaves at the end, once it has run: its lines of the verdict
    // block, its expectations (returns whether it had any, adding those that
    // failed), its members of the summary and of each port's object there.
    virtual void verdict_lines(std::string&) const {}
    virtual bool expectations(std::vector<std::string>&) const { return false; }
    virtual void summary_members(SummaryWriter&) const {}
    virtual void port_members(SummaryWriter&, std::uint16_t) const {}
    // Its families of the metrics page; any thread, while the run goes on.
    virtual void metrics(RolePage&) const {}
};

using WalkerChecks = std::vector<std::shared_ptr<WalkerCheck>>;

// Every check and search of the walker, freshly made, in the order they run
// within a phase and write their lines and members (check_list.cpp).
WalkerChecks walker_checks();

}  // namespace brindel
