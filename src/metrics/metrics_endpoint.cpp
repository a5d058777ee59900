#include "metrics/metrics_endpoint.hpp"

#include <array>

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/utsname.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace brindel {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// How old a page may be when it answers a scrape. A render reads the counter
// record of every port or session, cache lines that the engine threads write:
// rendering anew for each of a stream of pipelined scrapes would pull those
// lines away from the datagram path thousands of times a second. Reusing the
// page bounds that to a few renders a second whatever the scrapers do, and no
// scraper polls faster than this.
constexpr auto page_reuse_period = 100ms;

// `render` behind a page that is rendered again only once it is older than
// page_reuse_period. The server calls it on its one loop, so the page needs no lock.
std::function<void(std::string&)> reusing_pages(std::function<void(std::string&)> render) {
    struct Page {
        std::string text;
        std::optional<Clock::time_point> rendered;
    };
    return [render = std::move(render), page = std::make_shared<Page>()](std::string& body) {
        const Clock::time_point now = Clock::now();
        if (!page->rendered || now - *page->rendered >= page_reuse_period) {
            page->text.clear();
            render(page->text);
            page->rendered = now;
        }
        body += page->text;
    };
}

// The command line has checked the form already; this only splits it.
Result<asio::ip::tcp::endpoint> parse_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return Result<asio::ip::tcp::endpoint>::failure("Invalid metrics address " + text);
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    const asio::ip::address ip = asio::ip::make_address(host, error);
    unsigned long port = 0;
    try {
        port = std::stoul(text.substr(colon + 1));
    } catch (const std::exception&) {
        port = 65536;
    }
    if (error || port > 65535) return Result<asio::ip::tcp::endpoint>::failure("Invalid metrics address " + text);
    return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

Result<MetricsServer> start_metrics_endpoint(const std::string& address, std::function<void(std::string&)> render) {
    const Result<asio::ip::tcp::endpoint> endpoint = parse_address(address);
    if (!endpoint) return endpoint.failed();
    Result<MetricsServer> server =
        start_metrics_server(runtime().next_loop(), endpoint.value(), reusing_pages(std::move(render)));
    if (!server) return server;
    const auto& local = server.value().local_endpoint();
    const bool v6 = local.address().is_v6();
    BRINDEL_INFO(log::target::main, "Serving metrics on http://{}{}{}:{}/metrics", v6 ? "[" : "",
                 local.address().to_string(), v6 ? "]" : "", local.port());
    if (reachable_from_other_hosts(local.address())) {
        BRINDEL_WARN(log::target::main,
                     "Metrics on {}{}{}:{} are open to every host that can reach this address, and with "
                     "--metrics-per-port they map the firewall's policy port by port; serve them on 127.0.0.1 or "
                     "::1, or let only the scraper reach this port",
                     v6 ? "[" : "", local.address().to_string(), v6 ? "]" : "", local.port());
    }
    return server;
}

bool reachable_from_other_hosts(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return !asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return !address.is_loopback();
}

RunPlace run_place(std::string_view engine, std::size_t worker_threads) {
    RunPlace info{std::string(engine), worker_threads, {}, {}};
    utsname names{};
    if (::uname(&names) == 0) {
        info.kernel = names.release;
        info.host = names.nodename;
    }
    return info;
}

RolePage::RolePage(std::string& body, const RoleLabels& labels, const RunPlace& run)
    : out_(body), labels_(labels), role_{{{"role", labels_.role}, {"tag", labels_.tag}}} {
    out_.gauge_family("brindel_build_info", "The program's version; always 1.");
    out_.sample({{"role", labels_.role}, {"tag", labels_.tag}, {"version", BRINDEL_VERSION}}, std::uint64_t{1});
    const std::string threads = std::to_string(run.worker_threads);
    out_.gauge_family("brindel_run_info",
                      "Where the run runs: its datagram engine, worker threads, kernel release and host; always 1.");
    out_.sample({{"role", labels_.role},
                 {"tag", labels_.tag},
                 {"engine", run.engine},
                 {"worker_threads", threads},
                 {"kernel", run.kernel},
                 {"host", run.host}},
                std::uint64_t{1});
}

void RolePage::counter(std::string_view name, std::string_view help, std::uint64_t value) {
    out_.counter_family(name, help);
    out_.sample(role_, value);
}

void RolePage::gauge(std::string_view name, std::string_view help, std::uint64_t value) {
    out_.gauge_family(name, help);
    out_.sample(role_, value);
}

void RolePage::histogram(std::string_view name, std::string_view help, const HistogramValue& value) {
    out_.histogram_family(name, help);
    out_.histogram(role_, value);
}

void RolePage::labelled_gauge(std::string_view name, std::string_view help, std::string_view label,
                              std::span<const LabelledValue> values) {
    out_.gauge_family(name, help);
    for (const LabelledValue& v : values) {
        const std::array<MetricLabel, 3> labels{{role_[0], role_[1], {label, v.label}}};
        out_.sample(labels, v.value);
    }
}

}  // namespace brindel
