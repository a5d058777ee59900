#include "walker/walk_plan.hpp"

#include <boost/asio/ip/address_v6.hpp>

namespace brindel {

std::shared_ptr<WalkPlan> make_walk_plan(const boost::asio::ip::address& address, std::uint16_t low,
                                         std::uint16_t high, std::uint64_t key, ClientMode mode,
                                         Clock::duration reply_timeout, Clock::duration pace, std::size_t loops,
                                         std::size_t sessions) {
    auto plan = std::make_shared<WalkPlan>();
    boost::asio::ip::address target = address;
    if (target.is_v6()) target = boost::asio::ip::address_v6(target.to_v6().to_bytes());
    if (low <= high) plan->targets.reserve(static_cast<std::size_t>(high - low) + 1);
    for (std::uint32_t port = low; port <= high; ++port) {
        plan->targets.emplace_back(target, static_cast<std::uint16_t>(port));
    }
    plan->key = key;
    plan->low = low;
    plan->high = high;
    plan->mode = mode;
    plan->reply_timeout = reply_timeout;
    plan->pace = pace;
    const auto max_rtt = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(reply_timeout).count());
    const std::size_t ports = low <= high ? static_cast<std::size_t>(high - low) + 1 : 0;
    const bool shared = share_port_table(ports, loops);
    if (shared) plan->tables.push_back(std::make_unique<PortTable>(low, high, max_rtt, PortTableWriters::Many));
    for (std::size_t i = 0; i < loops; ++i) {
        if (!shared) plan->tables.push_back(std::make_unique<PortTable>(low, high, max_rtt));
        plan->loops.push_back(std::make_unique<LoopResults>(*plan->tables.back(), max_rtt));
    }
    plan->flows = std::make_unique<FlowBits>(sessions, ports);
    return plan;
}

}  // namespace brindel
