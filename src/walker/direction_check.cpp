#include "walker/direction_check.hpp"

#include <algorithm>
#include <vector>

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

constexpr int direction_rounds = 3;
// Questions in flight at once: a range of thousands of blocked ports is
// asked in batches, so that one open port is not flooded.
constexpr std::size_t batch_size = 256;
// Open ports tried in turn when one answers nothing.
constexpr std::size_t ports_to_try = 3;
// The longest the questions may take in all, however many ports lost
// tracers and however lossy the port asked through: the ports not asked by
// then stay unknown.
constexpr auto direction_budget = std::chrono::seconds(30);

}  // namespace

asio::awaitable<Result<DirectionReport>> check_loss_direction(const asio::ip::address& bouncer,
                                                              std::span<const PortOutcome> ports, std::uint64_t key,
                                                              std::chrono::steady_clock::duration round,
                                                              std::uint64_t run_id) {
    DirectionReport report;
    report.by_address = run_id == 0;
    const std::uint16_t asks = run_id != 0 ? ask_tally | ask_run : ask_tally;
    std::vector<const PortOutcome*> asked;
    std::vector<std::uint16_t> open;
    for (const PortOutcome& p : ports) {
        if (lost_tracers(p)) asked.push_back(&p);
        if (classify_port(p) == Verdict::Open) open.push_back(p.port);
    }
    std::vector<std::optional<TallyCounts>> counts(asked.size());
    if (!asked.empty() && !open.empty()) {
        udp::socket socket(co_await asio::this_coro::executor);
        error_code error;
        socket.open(bouncer.is_v6() ? udp::v6() : udp::v4(), error);
        if (!error) {
            socket.bind(bouncer.is_v6() ? udp::endpoint(asio::ip::address_v6::any(), 0)
                                        : udp::endpoint(asio::ip::address_v4::any(), 0),
                        error);
        }
        if (error) co_return Result<DirectionReport>::failure("Loss direction socket error: " + error.message(), error);
        std::size_t tried = 0;
        std::size_t next = 0;
        const auto give_up = std::chrono::steady_clock::now() + direction_budget;
        while (next < asked.size() && tried < std::min(ports_to_try, open.size()) &&
               std::chrono::steady_clock::now() < give_up) {
            const std::uint16_t through = open[tried];
            std::vector<Question> questions;
            for (std::size_t i = next; i < asked.size() && questions.size() < batch_size; ++i) {
                // Behind a port translation the bouncer counts by its own port numbers.
                const std::uint16_t counted = asked[i]->bouncer_port.value_or(asked[i]->port);
                questions.push_back(Question{&socket, udp::endpoint(bouncer, through),
                                             ExtensionRequest{.version = extension_version, .asks = asks,
                                                              .tally_port = counted, .run_id = run_id},
                                             {}});
            }
            const QuestionCounts batch = co_await ask_bouncer(questions, key, round, direction_rounds);
            report.queries += batch.sent;
            report.replies += batch.replies;
            const bool any = std::any_of(questions.begin(), questions.end(), [](const Question& q) {
                return q.reply && (q.reply->asks & ask_tally) != 0;
            });
            if (!any) {
                // This port answers nothing now: the next one gets the same batch.
                BRINDEL_INFO(walker, "Port {} did not answer the questions on the loss direction", through);
                ++tried;
                continue;
            }
            report.through = through;
            for (std::size_t i = 0; i < questions.size(); ++i) {
                if (questions[i].reply && (questions[i].reply->asks & ask_tally) != 0) {
                    counts[next + i] = questions[i].reply->tally;
                }
            }
            next += questions.size();
        }
        if (!report.through) report.through = open.front();
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
        report.ports.push_back(PortDirection{asked[i]->port, counts[i], judge_direction(*asked[i], counts[i])});
    }
    co_return report;
}

}  // namespace brindel
