#include "wire/local_addresses.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <ifaddrs.h>
#include <netinet/in.h>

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

// The interfaces' addresses, read once: the bouncer's own replies leave from
// these, and reading them per datagram would cost a system call each.
const std::vector<Address16>& interface_addresses() {
    static const std::vector<Address16> addresses = [] {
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
    }();
    return addresses;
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
