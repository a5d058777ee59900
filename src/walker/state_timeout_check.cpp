#include "walker/state_timeout_check.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "walker/bouncer_questions.hpp"
#include "walker/fresh_sockets.hpp"
#include "walker/progress_line.hpp"
#include "wire/extension.hpp"
#include "wire/protocol.hpp"
#include "wire/socket_utils.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;
using std::chrono::milliseconds;

namespace {

// A kind's round ends once this many flows in a row, past the longest that
// kept its state, have lost it: a lost reply alone does not end it, and
// the longer idle times would only lose theirs too.
constexpr int gone_in_a_row = 2;

// Round trips measured before the first round, and the seq numbers a flow's
// datagrams take: its tracers 1 to 3 and its held request 4, after 8 per flow.
constexpr int round_trip_samples = 3;
constexpr std::uint64_t seqs_per_flow = 8;
constexpr std::uint64_t held_seq = 4;

std::string seconds(milliseconds ms) { return fmt::format("{:.2f} s", static_cast<double>(ms.count()) / 1000.0); }

struct Flow {
    enum class State { Exchanging, Waiting, Kept, Gone, Void, Untested };
    udp::socket* socket = nullptr;
    FlowKind kind = FlowKind::Unreplied;
    milliseconds idle{0};
    std::uint64_t seq = 0;  // its first: seq + 1 .. + 3 are its tracers, seq + 4 its held request
    int tracers = 0;        // tracers answered
    Clock::time_point due = Clock::time_point::max();
    State state = State::Exchanging;
};

// One round: its flows, what each sent and got, and what is due next. Its
// sends are single non-blocking datagrams on sockets nobody else uses, so
// they are made at once; only the waits between them are the caller's.
class Round {
public:
    Round(const StateTimeoutSetup& setup, std::uint64_t payload, std::uint64_t first_seq)
        : setup_(setup), to_(setup.bouncer, setup.port), payload_(payload), next_seq_(first_seq) {}

    Result<void> add(FreshSockets& sockets, FlowKind kind, milliseconds idle) {
        Result<udp::socket*> made = sockets.open("State timeout");
        if (!made) return made.failed();
        error_code ignored;
        made.value()->non_blocking(true, ignored);
        flows_.push_back(Flow{made.value(), kind, idle, next_seq_, 0, Clock::time_point::max(),
                              kind == FlowKind::Unreplied ? Flow::State::Waiting : Flow::State::Exchanging});
        next_seq_ += seqs_per_flow;
        return Result<void>();
    }

    std::uint64_t next_seq() const { return next_seq_; }

    // Sends the unreplied flows' held requests and the established ones' first tracers.
    void begin(Clock::time_point now) {
        start_ = now;
        for (Flow& f : flows_) {
            if (f.kind == FlowKind::Unreplied) send_held(f, now);
        }
        step(now);
    }

    // Takes what arrived, makes the next step of the established flows when
    // its time has come, and judges the flows whose reply is overdue.
    void act(Clock::time_point now) {
        for (Flow& f : flows_) take_all(f);
        if (refused) return;
        if (steps_left() && now >= next_step_) step(now);
        for (Flow& f : flows_) {
            if (f.state == Flow::State::Waiting && f.due <= now) f.state = Flow::State::Gone;
        }
        for (const FlowKind kind : flow_kinds) end_if_done(kind);
    }

    // When act() has something to do next; none once every flow is judged.
    std::optional<Clock::time_point> next_wake() const {
        std::optional<Clock::time_point> next;
        if (steps_left()) next = next_step_;
        for (const Flow& f : flows_) {
            if (f.state == Flow::State::Waiting && (!next || f.due < *next)) next = f.due;
        }
        return next;
    }

    // Adds what the round found to `into`.
    void finish(StateTimeout& into) const {
        for (const Flow& f : flows_) {
            if (f.state == Flow::State::Kept || f.state == Flow::State::Gone) {
                into.of(f.kind).add(f.idle, f.state == Flow::State::Kept);
            }
            if (f.state == Flow::State::Void) ++into.void_flows;
        }
    }

    // Flows of the round, and those already judged: kept, gone, left out or untested.
    std::size_t size() const { return flows_.size(); }
    std::size_t judged() const {
        return static_cast<std::size_t>(std::count_if(flows_.begin(), flows_.end(), [](const Flow& f) {
            return f.state != Flow::State::Waiting && f.state != Flow::State::Exchanging;
        }));
    }

    // When the last flow still unjudged will be judged at the latest.
    Clock::time_point latest_end() const {
        Clock::time_point latest = start_;
        for (const Flow& f : flows_) {
            if (f.state == Flow::State::Waiting) latest = std::max(latest, f.due);
            if (f.state == Flow::State::Exchanging) {
                latest = std::max(latest, start_ + established_tracers * tracer_spacing + f.idle + setup_.wait);
            }
        }
        return latest;
    }

    Clock::time_point start() const { return start_; }

    // Whether every established flow of the round went void.
    bool established_void() const {
        bool any = false;
        for (const Flow& f : flows_) {
            if (f.kind != FlowKind::Established) continue;
            if (f.state != Flow::State::Void) return false;
            any = true;
        }
        return any;
    }

    std::optional<std::string> refused;

private:
    bool steps_left() const {
        if (step_ > established_tracers) return false;
        return std::any_of(flows_.begin(), flows_.end(), [](const Flow& f) { return f.state == Flow::State::Exchanging; });
    }

    void send(Flow& f, std::span<const std::byte> bytes) {
        error_code error;
        f.socket->send_to(asio::buffer(bytes.data(), bytes.size()), to_, 0, error);
        if (error) BRINDEL_DEBUG_LIMITED(walker, "State timeout request not sent: {}", error.message());
    }

    ExtensionRequest held_request(const Flow& f) const {
        return ExtensionRequest{.version = extension_version,
                                .asks = ask_delay,
                                .delay_ms = static_cast<std::uint32_t>(f.idle.count())};
    }

    void send_held(Flow& f, Clock::time_point now) {
        std::array<std::byte, extended_size> bytes{};
        encode(ProbeDatagram{f.seq + held_seq, setup_.key, payload_, 0, 0}, std::span(bytes).first<datagram_size>());
        write_request_extension(held_request(f), bytes);
        send(f, bytes);
        f.state = Flow::State::Waiting;
        f.due = now + f.idle + setup_.wait;
    }

    // An established flow whose last tracer went unanswered is left out:
    // the firewall has not seen it as the flow it is to be.
    void step(Clock::time_point now) {
        for (Flow& f : flows_) {
            if (f.state != Flow::State::Exchanging) continue;
            if (f.tracers < step_) {
                f.state = Flow::State::Void;
            } else if (step_ < established_tracers) {
                std::array<std::byte, datagram_size> bytes{};
                encode(ProbeDatagram{f.seq + static_cast<std::uint64_t>(step_) + 1, setup_.key, payload_, 0, 0}, bytes);
                send(f, bytes);
            } else {
                send_held(f, now);
            }
        }
        ++step_;
        next_step_ = start_ + step_ * tracer_spacing;
    }

    void take_all(Flow& f) {
        std::array<std::byte, largest_datagram> buffer{};
        for (;;) {
            udp::endpoint from;
            error_code error;
            const std::size_t n = f.socket->receive_from(asio::buffer(buffer), from, 0, error);
            if (error) return;
            take(f, std::span<const std::byte>(buffer.data(), n), from);
        }
    }

    // A held reply that comes after its flow was judged gone still shows the
    // state was kept: the bouncer sent it when it was due, and the firewall let it in.
    void take(Flow& f, std::span<const std::byte> bytes, const udp::endpoint& from) {
        const DecodeResult decoded = decode(bytes.data(), bytes.size());
        if (!decoded || decoded.value().key != setup_.key || decoded.value().payload != payload_ || from != to_) return;
        const std::uint64_t seq = decoded.value().seq;
        if (seq > f.seq && seq <= f.seq + established_tracers) {
            if (seq - f.seq == static_cast<std::uint64_t>(f.tracers) + 1) ++f.tracers;
            return;
        }
        if (seq != f.seq + held_seq) return;
        const ReplyRead read = read_reply_extension(bytes, held_request(f));
        const auto* reply = std::get_if<ExtensionReply>(&read);
        if (reply == nullptr) return;
        if ((reply->asks & ask_delay) == 0) {
            if (refused) return;
            refused = fmt::format("the bouncer at {} sent at once a reply it was asked to hold for {}: it holds "
                                  "none that long (its --max-delay), holds as many as it may (--max-held), or is "
                                  "ending",
                                  endpoint_text(to_), seconds(f.idle));
            return;
        }
        f.state = Flow::State::Kept;
    }

    // A kind is done for the round when none of its flows waits any more, or
    // when enough in a row past its longest kept one have lost their state.
    void end_if_done(FlowKind kind) {
        std::size_t last_kept = 0;
        bool kept = false;
        for (std::size_t i = 0; i < flows_.size(); ++i) {
            if (flows_[i].kind == kind && flows_[i].state == Flow::State::Kept) {
                last_kept = i;
                kept = true;
            }
        }
        int gone = 0;
        for (std::size_t i = kept ? last_kept + 1 : 0; i < flows_.size() && gone < gone_in_a_row; ++i) {
            if (flows_[i].kind != kind) continue;
            if (flows_[i].state != Flow::State::Gone) break;
            ++gone;
        }
        if (gone < gone_in_a_row) return;
        for (Flow& f : flows_) {
            if (f.kind == kind && (f.state == Flow::State::Waiting || f.state == Flow::State::Exchanging)) {
                f.state = Flow::State::Untested;
            }
        }
    }

    const StateTimeoutSetup& setup_;
    udp::endpoint to_;
    std::uint64_t payload_;
    std::uint64_t next_seq_;
    std::vector<Flow> flows_;
    Clock::time_point start_{};
    Clock::time_point next_step_{};
    int step_ = 0;
};

// The longest of a few round trips of plain tracers from a socket of its
// own; zero when none was answered.
asio::awaitable<std::chrono::microseconds> measure_round_trip(udp::socket& socket, const StateTimeoutSetup& setup,
                                                              std::uint64_t payload) {
    const udp::endpoint to(setup.bouncer, setup.port);
    std::chrono::microseconds longest{0};
    std::array<std::byte, largest_datagram> buffer{};
    for (std::uint64_t seq = 1; seq <= round_trip_samples; ++seq) {
        std::array<std::byte, datagram_size> bytes{};
        encode(ProbeDatagram{seq, setup.key, payload, 0, 0}, bytes);
        const Clock::time_point sent = Clock::now();
        auto [error, n] = co_await socket.async_send_to(asio::buffer(bytes), to, as_value);
        if (error) continue;
        const Clock::time_point deadline = sent + setup.wait;
        while (Clock::now() < deadline) {
            Received received;
            co_await first_of(receive_into(socket, buffer, received), sleep_until(deadline));
            if (!received.done || received.error || received.from != to) continue;
            const DecodeResult decoded = decode(buffer.data(), received.size);
            if (!decoded || decoded.value().seq != seq || decoded.value().payload != payload) continue;
            longest = std::max(longest, std::chrono::ceil<std::chrono::microseconds>(Clock::now() - sent));
            break;
        }
    }
    co_return longest;
}

// The idle times a round tries, and a line for the log.
std::string round_text(const std::array<std::vector<milliseconds>, 2>& idle) {
    std::string out;
    for (const FlowKind kind : flow_kinds) {
        const auto& times = idle[static_cast<std::size_t>(kind)];
        if (!out.empty()) out += "; ";
        if (times.empty()) {
            out += fmt::format("{} done", to_string(kind));
        } else {
            out += fmt::format("{} {} flows idle {} to {}", to_string(kind), times.size(), seconds(times.front()),
                               seconds(times.back()));
        }
    }
    return out;
}

std::string bracket_text(const StateTimeout& m) {
    std::string out;
    for (const FlowKind kind : flow_kinds) {
        if (!out.empty()) out += "; ";
        const auto upper = gone_by(m, kind);
        if (!upper) {
            out += fmt::format("{} kept for >= {}, gone by -", to_string(kind), seconds(m.of(kind).kept()));
            continue;
        }
        const auto [kept, gone] = bracket_figures(m.of(kind).kept(), *upper);
        out += fmt::format("{} kept for >= {} s, gone by {} s", to_string(kind), kept, gone);
    }
    return out;
}

// How often the live line of a round is written anew.
constexpr auto progress_period = std::chrono::milliseconds(500);

// Whole seconds: those gone by, and those the round may still take, rounded
// up so that it is never shown as due before it is.
long long seconds_gone(Clock::duration d) {
    return std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(d).count());
}
long long seconds_due(Clock::duration d) {
    return std::max<long long>(0, std::chrono::ceil<std::chrono::seconds>(d).count());
}

// Waits until `until` or the end of the run; false for the end.
asio::awaitable<bool> wait_until(Clock::time_point until, InterruptListener& ending) {
    if (ending.interrupted()) co_return false;
    const std::size_t winner = co_await first_of(sleep_until(until), ending.ready());
    co_return winner == 0 && !ending.interrupted();
}

}  // namespace

std::string round_progress_text(std::uint32_t round, std::size_t judged, std::size_t flows, Clock::duration elapsed,
                                Clock::duration longest) {
    return fmt::format("State timeout round {}: {} of {} flows judged, {} s of at most {} s", round, judged, flows,
                       seconds_gone(elapsed), std::max(seconds_gone(elapsed), seconds_due(longest)));
}

// One round holds every kind's flows at once, so a round lasts as long as
// its longest flow that keeps its state, and not the sum of its flows. Each
// flow has a socket of its own, new to the firewall, kept open to the end so
// that no later flow gets its port.
asio::awaitable<Result<StateTimeoutRun>> measure_state_timeout(StateTimeoutSetup setup, InterruptListener& ending) {
    StateTimeoutRun run;
    run.measured.longest = setup.longest;
    FreshSockets sockets(co_await asio::this_coro::executor, setup.probe_local.address(),
                         std::vector<std::uint16_t>(1, setup.probe_local.port()));
    const std::uint64_t payload = random_u64();
    Result<udp::socket*> timing = sockets.open("State timeout");
    if (!timing) co_return timing.failed();
    run.measured.round_trip = co_await measure_round_trip(*timing.value(), setup, payload);

    bool established_works = true;
    std::uint64_t seq = seqs_per_flow;
    ProgressLine progress;
    for (std::uint32_t r = 1; r <= most_rounds; ++r) {
        std::array<std::vector<milliseconds>, 2> idle;
        for (const FlowKind kind : flow_kinds) {
            if (kind == FlowKind::Established && !established_works) continue;
            idle[static_cast<std::size_t>(kind)] = run.measured.of(kind).next_idle_times(setup.longest, flows_per_round);
        }
        if (idle[0].empty() && idle[1].empty()) break;
        Round round(setup, payload, seq);
        for (const FlowKind kind : flow_kinds) {
            for (const milliseconds t : idle[static_cast<std::size_t>(kind)]) {
                const Result<void> added = round.add(sockets, kind, t);
                if (!added) co_return added.failed();
            }
        }
        seq = round.next_seq();
        BRINDEL_INFO(walker, "State timeout round {}: {}", r, round_text(idle));
        round.begin(Clock::now());
        bool ended = false;
        while (!round.refused) {
            const auto next = round.next_wake();
            if (!next) break;
            const Clock::time_point now = Clock::now();
            progress.show(round_progress_text(r, round.judged(), round.size(), now - round.start(),
                                              round.latest_end() - round.start()));
            const Clock::time_point wake = progress.live() ? std::min(*next, now + progress_period) : *next;
            if (!co_await wait_until(wake, ending)) {
                ended = true;
                break;
            }
            round.act(Clock::now());
        }
        progress.clear();
        if (round.refused) {
            run.refused = round.refused;
            co_return run;
        }
        round.finish(run.measured);
        run.measured.rounds = r;
        if (round.established_void()) established_works = false;
        if (ended) {
            run.measured.cut_short = true;
            break;
        }
        BRINDEL_INFO(walker, "State timeout after round {}: {}", r, bracket_text(run.measured));
    }
    co_return run;
}

}  // namespace brindel
