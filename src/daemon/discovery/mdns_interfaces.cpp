#include "daemon/discovery/mdns_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

namespace velk::discovery {

namespace {

boost::asio::ip::address_v6 v6_of(const sockaddr* a) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (a && a->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a);
        std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
    } else {
        bytes.fill(0xff);
    }
    return boost::asio::ip::address_v6(bytes);
}

}  // namespace

std::vector<MulticastInterface> multicast_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "listing interfaces");
    std::optional<std::vector<std::string>> allowed;
    if (const char* names = std::getenv("VELKD_MDNS_INTERFACES")) {
        allowed.emplace();
        std::string_view rest = names;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            if (auto name = rest.substr(0, comma); !name.empty()) allowed->emplace_back(name);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    std::vector<MulticastInterface> out;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
        if (allowed && std::find(allowed->begin(), allowed->end(), i->ifa_name) == allowed->end()) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        unsigned index = ::if_nametoindex(i->ifa_name);
        if (index == 0) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.index == index; });
        if (it == out.end()) {
            out.push_back({index, i->ifa_name, {}, {}, {}, {}});
            it = std::prev(out.end());
        }
        if (i->ifa_addr->sa_family == AF_INET6) {
            it->addresses6.push_back(v6_of(i->ifa_addr));
            it->netmasks6.push_back(v6_of(i->ifa_netmask));
            continue;
        }
        auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        it->addresses.emplace_back(ntohl(sin->sin_addr.s_addr));
        const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        it->netmasks.emplace_back(mask && mask->sin_family == AF_INET ? ntohl(mask->sin_addr.s_addr) : 0xFFFFFFFFu);
    }
    ::freeifaddrs(list);
    // Multicast DNS runs over IPv4.
    std::erase_if(out, [](const MulticastInterface& m) { return m.addresses.empty(); });
    return out;
}

std::vector<MulticastInterface> reachable_at(std::vector<MulticastInterface> interfaces,
                                             const boost::asio::ip::address& listening) {
    if (listening.is_unspecified()) return interfaces;
    std::optional<boost::asio::ip::address_v4> only;
    if (listening.is_v4())
        only = listening.to_v4();
    else if (listening.to_v6().is_v4_mapped())
        only = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, listening.to_v6());
    std::vector<MulticastInterface> out;
    if (!only || only->is_loopback()) return out;
    for (auto& i : interfaces) {
        for (std::size_t k = 0; k < i.addresses.size() && k < i.netmasks.size(); ++k) {
            if (i.addresses[k] != *only) continue;
            i.addresses = {i.addresses[k]};
            i.netmasks = {i.netmasks[k]};
            out.push_back(std::move(i));
            break;
        }
    }
    return out;
}

bool MulticastInterface::on_link(const boost::asio::ip::address_v4& a) const {
    for (std::size_t i = 0; i < addresses.size() && i < netmasks.size(); ++i) {
        const auto mask = netmasks[i].to_uint();
        if ((a.to_uint() & mask) == (addresses[i].to_uint() & mask)) return true;
    }
    return false;
}

bool MulticastInterface::on_link(const boost::asio::ip::address& a) const {
    if (a.is_v4()) return on_link(a.to_v4());
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return on_link(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    for (std::size_t i = 0; i < addresses6.size() && i < netmasks6.size(); ++i) {
        const auto mine = addresses6[i].to_bytes(), mask = netmasks6[i].to_bytes();
        bool same = true;
        for (std::size_t b = 0; b < bytes.size() && same; ++b) same = (bytes[b] & mask[b]) == (mine[b] & mask[b]);
        if (same) return true;
    }
    return false;
}

}  // namespace velk::discovery
