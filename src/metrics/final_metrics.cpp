#include "metrics/final_metrics.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "report/whole_file.hpp"

namespace brindel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view file_what = "metrics file";

std::string linger_text(Clock::duration linger) {
    const double s = std::chrono::duration<double>(linger).count();
    if (linger % std::chrono::seconds(1) == Clock::duration::zero()) return fmt::format("{:.0f} s", s);
    return fmt::format("{:.1f} s", s);
}

}  // namespace

asio::awaitable<void> linger_metrics(const MetricsServer& server, Clock::duration linger, InterruptListener& stop) {
    if (linger <= Clock::duration::zero()) co_return;
    const auto& local = server.local_endpoint();
    const bool v6 = local.address().is_v6();
    BRINDEL_INFO(log::target::main,
                 "The run has ended; http://{}{}{}:{}/metrics serves its final values for {} more (--metrics-linger)",
                 v6 ? "[" : "", local.address().to_string(), v6 ? "]" : "", local.port(), linger_text(linger));
    co_await first_of(sleep_for(linger), stop.ready());
}

std::optional<std::string> write_metrics_file(const std::string& path, std::string_view page) {
    if (!page.empty() && page.back() == '\n') return write_whole_file(path, page, file_what);
    std::string ended(page);
    ended += '\n';
    return write_whole_file(path, ended, file_what);
}

std::optional<std::string> check_metrics_file_path(const std::string& path) {
    return check_whole_file_path(path, file_what);
}

}  // namespace brindel
