#include "daemon/cluster/parts/reconnect_backoff.hpp"

#include <algorithm>

namespace velk::cluster {

std::chrono::seconds ReconnectBackoff::failed() {
    ++failures_;
    if (redials_ > 0) {
        --redials_;
        return reconnect_mode_ ? std::chrono::seconds{0} : kRedial;
    }
    return next(failures_ >= kOfflineAfter ? offline_cap_ : kCap);
}

std::chrono::seconds ReconnectBackoff::disconnected() {
    const auto wait = next(kCap);
    if (tunnel_) return wait;
    redials_ = kRedials;
    return reconnect_mode_ ? std::chrono::seconds{0} : kRedial;
}

std::chrono::seconds ReconnectBackoff::next(std::chrono::seconds cap) {
    const auto wait = wait_;
    wait_ = std::min(wait_ * 2, cap);
    return reconnect_mode_ ? std::chrono::seconds{0} : wait;
}

bool linked_elsewhere(std::string_view addr, const std::optional<std::string>& link_addr) {
    if (!link_addr) return false;
    return !is_tunnel_address(addr) || is_tunnel_address(*link_addr);
}

std::optional<std::string> tunnel_address_to_dial(const std::optional<std::string>& peer_endpoint,
                                                  const std::optional<std::string>& own_endpoint,
                                                  std::string_view link_addr) {
    if (!peer_endpoint || (own_endpoint && *own_endpoint == *peer_endpoint)) return std::nullopt;
    std::string addr = "tunnel:" + *peer_endpoint;
    if (addr == link_addr) return std::nullopt;
    return addr;
}

}  // namespace velk::cluster
