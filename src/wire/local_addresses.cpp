#include "wire/local_addresses.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindel {

namespace {

// An address as 16 bytes, IPv4 in its mapped IPv6 form, so that one compare serves both families.
using Address16 = std::array<unsigned char, 16>;

Address16 mapped(const in_addr& a) {
    Address16 out{};
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &a, 4);
    return out;
}

Address16 as16(const in6_addr& a) {
    Address16 out{};
    std::memcpy(out.data(), &a, 16);
    return out;
}

bool to16(const sockaddr* address, Address16& out) {
    if (address->sa_family == AF_INET) {
        out = mapped(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        out = as16(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        return true;
    }
    return false;
}

bool is_loopback(const Address16& a) {
    static constexpr Address16 v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool v4 = std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xff &&
                    a[11] == 0xff;
    return a == v6_loopback || (v4 && a[12] == 127);
}

std::vector<Address16> read_interface_addresses() {
    std::vector<Address16> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        Address16 a{};
        if (i->ifa_addr != nullptr && to16(i->ifa_addr, a)) out.push_back(a);
    }
    ::freeifaddrs(list);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The interfaces' addresses, kept current. Reading them per datagram would
// cost a system call each, so they are read once and again only when the
// kernel tells of a change: a netlink socket subscribed to address events
// (made before the first reading, so that no change is missed) is looked at
// with one non-blocking read whenever an address is asked about, which only
// datagrams from a port of the bouncer's own range are. Readers on any
// thread take the present list through one atomic pointer; a list that has
// been replaced is kept, since a reader may still be searching it, and the
// lists grow only with the host's address changes.
class InterfaceAddresses {
public:
    InterfaceAddresses() {
        netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (netlink_ >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
            if (::bind(netlink_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
                ::close(netlink_);
                netlink_ = -1;
            }
        }
        publish();
    }

    const std::vector<Address16>& get() {
        if (netlink_ >= 0 && !refreshing_.exchange(true, std::memory_order_acquire)) {
            if (changed()) publish();
            refreshing_.store(false, std::memory_order_release);
        }
        return *current_.load(std::memory_order_acquire);
    }

private:
    // Whether address events (or an overflow of them) came since the last look.
    bool changed() {
        bool any = false;
        std::array<char, 4096> events;
        for (;;) {
            const long n = ::recv(netlink_, events.data(), events.size(), 0);
            if (n > 0) {
                any = true;
                continue;
            }
            // ENOBUFS: events were lost, so the list may be out of date.
            if (n < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            return any;
        }
    }

    void publish() {
        kept_.push_back(std::make_unique<const std::vector<Address16>>(read_interface_addresses()));
        current_.store(kept_.back().get(), std::memory_order_release);
    }

    int netlink_ = -1;
    std::atomic<bool> refreshing_{false};
    std::atomic<const std::vector<Address16>*> current_{nullptr};
    std::vector<std::unique_ptr<const std::vector<Address16>>> kept_;  // by the refreshing thread only
};

const std::vector<Address16>& interface_addresses() {
    static InterfaceAddresses addresses;
    return addresses.get();
}

}  // namespace

bool is_local_address(const sockaddr* source, const ReceivedInfo& received) {
    Address16 a{};
    if (!to16(source, a)) return false;
    if (is_loopback(a)) return true;
    if (received.have_local) {
        const Address16 local = received.family == AF_INET ? mapped(received.local4) : as16(received.local6);
        if (a == local) return true;
    }
    const auto& all = interface_addresses();
    return std::binary_search(all.begin(), all.end(), a);
}

}  // namespace brindel
