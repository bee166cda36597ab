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
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (allowed && std::find(allowed->begin(), allowed->end(), i->ifa_name) == allowed->end()) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        unsigned index = ::if_nametoindex(i->ifa_name);
        if (index == 0) continue;
        auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        boost::asio::ip::address_v4 address(ntohl(sin->sin_addr.s_addr));
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.index == index; });
        if (it == out.end()) {
            out.push_back({index, i->ifa_name, {}, {}});
            it = std::prev(out.end());
        }
        it->addresses.push_back(address);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        it->netmasks.emplace_back(mask && mask->sin_family == AF_INET ? ntohl(mask->sin_addr.s_addr) : 0xFFFFFFFFu);
    }
    ::freeifaddrs(list);
    return out;
}

bool MulticastInterface::on_link(const boost::asio::ip::address_v4& a) const {
    for (std::size_t i = 0; i < addresses.size() && i < netmasks.size(); ++i) {
        const auto mask = netmasks[i].to_uint();
        if ((a.to_uint() & mask) == (addresses[i].to_uint() & mask)) return true;
    }
    return false;
}

}  // namespace velk::discovery
