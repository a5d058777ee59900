#include "walker/bouncer_totals_check.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "walker/bouncer_questions.hpp"

namespace brindel {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using log::target::walker;

namespace {

// Ports asked at once in a round, after a first round of one: enough that
// one lossy port does not hold the answer back, few enough that the
// question costs the bouncer nothing.
constexpr std::size_t ports_per_round = 4;
// The question comes after the run, when an overloaded bouncer may still be
// busy with other walkers.
constexpr auto after_budget = std::chrono::seconds(10);

}  // namespace

std::vector<std::uint16_t> totals_ports(std::span<const PortOutcome> ports, std::size_t most) {
    std::vector<std::uint16_t> out;
    for (const Verdict wanted : {Verdict::Open, Verdict::Lossy}) {
        for (const PortOutcome& p : ports) {
            if (out.size() < most && classify_port(p) == wanted) out.push_back(p.port);
        }
    }
    for (const PortOutcome& p : ports) {
        if (out.size() >= most) break;
        const Verdict v = classify_port(p);
        if (v != Verdict::Open && v != Verdict::Lossy) out.push_back(p.port);
    }
    return out;
}

// Each round asks the next few ports of the list; a port that answers
// nothing is asked again when the list comes round to it.
asio::awaitable<TotalsAnswer> ask_bouncer_totals(const udp::endpoint& local,
                                                               const asio::ip::address& bouncer,
                                                               std::span<const std::uint16_t> ports, std::uint64_t key,
                                                               std::chrono::steady_clock::duration round,
                                                               std::chrono::steady_clock::duration budget,
                                                               std::size_t per_round) {
    TotalsAnswer answer;
    if (ports.empty()) co_return answer;
    udp::socket socket(co_await asio::this_coro::executor);
    error_code error;
    const udp family = bouncer.is_v6() ? udp::v6() : udp::v4();
    socket.open(family, error);
    if (!error) {
        // The probe's port may have gone to a session socket since: then any port will do.
        error_code bound = asio::error::invalid_argument;
        if (local.protocol() == family) socket.bind(local, bound);
        if (bound) {
            socket.bind(bouncer.is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                        : udp::endpoint(asio::ip::address_v4::any(), 0),
                        error);
        }
    }
    if (error) {
        BRINDEL_WARN(walker, "Cannot ask the bouncer for its totals: {}", error.message());
        co_return answer;
    }
    const auto give_up = std::chrono::steady_clock::now() + budget;
    std::size_t next = 0;
    for (bool first = true; std::chrono::steady_clock::now() < give_up; first = false) {
        std::vector<Question> questions;
        const std::size_t asked_now = first ? 1 : std::max<std::size_t>(per_round, 1);
        for (std::size_t i = 0; i < std::min(asked_now, ports.size()); ++i) {
            questions.push_back(Question{&socket, udp::endpoint(bouncer, ports[next]),
                                         ExtensionRequest{.version = extension_version, .asks = ask_totals}, {}});
            next = (next + 1) % ports.size();
        }
        const QuestionCounts asked = co_await ask_bouncer(questions, key, round, 1);
        answer.queries += asked.sent;
        BRINDEL_INFO(walker, "Asked the bouncer for its totals: {} questions sent", asked.sent);
        for (const Question& q : questions) {
            if (!q.reply) continue;
            if ((q.reply->asks & ask_totals) == 0) {
                BRINDEL_INFO(walker, "The bouncer does not tell its own totals: it may be of an earlier version");
                co_return answer;
            }
            answer.totals = q.reply->totals;
            co_return answer;
        }
    }
    BRINDEL_INFO(walker, "No port of the bouncer answered the question on its totals");
    co_return answer;
}

asio::awaitable<DropsAnswer> drops_since(const ProbeOutcome& probe, std::uint16_t probed,
                                                         const TotalCounts& before, std::uint64_t lost,
                                                         std::span<const PortOutcome> ports, std::uint64_t key,
                                                         std::chrono::steady_clock::duration round) {
    if (lost == 0) co_return DropsAnswer{};
    std::vector<std::uint16_t> through = totals_ports(ports);
    std::erase(through, probed);
    through.insert(through.begin(), probed);
    const TotalsAnswer after =
        co_await ask_bouncer_totals(probe.local, probe.address, through, key, round, after_budget, ports_per_round);
    DropsAnswer answer{std::nullopt, after.queries};
    if (after.totals) answer.drops = drops_between(before, *after.totals);
    co_return answer;
}

}  // namespace brindel
