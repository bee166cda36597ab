#include "daemon/cluster/parts/peer_address.hpp"

#include "daemon/cluster/parts/reconnect_backoff.hpp"

namespace velk::cluster {

std::string address_host(const std::string& address) {
    if (address.starts_with("tunnel:")) return address;
    if (auto bracket = address.find(']'); bracket != std::string::npos) return address.substr(0, bracket + 1);
    if (auto colon = address.rfind(':'); colon != std::string::npos) return address.substr(0, colon);
    return address;
}

std::optional<std::string> advertised_peer_address(const wire::NodeMetadata& metadata) {
    if (!metadata.advertise_address || !metadata.peer_port) return std::nullopt;
    const std::string host = address_host(*metadata.advertise_address);
    if (host.empty() || is_tunnel_address(host)) return std::nullopt;
    return host + ":" + std::to_string(*metadata.peer_port);
}

InboundAddress inbound_link_address(const std::string& remote_ip, const wire::NodeMetadata& hello,
                                    const std::string& remote_text) {
    // A tunnel stream is known, and dialled, by the peer's endpoint.
    if (remote_ip.empty())
        return {remote_text, is_tunnel_address(remote_text) ? std::optional(remote_text) : std::nullopt};
    if (!hello.peer_port) return {remote_text, std::nullopt};
    // The source of a connection is the address its host chose to leave from, not one the peer
    // listens on when it binds its own: the host it advertises is where it is reached.
    if (auto advertised = advertised_peer_address(hello)) return {*advertised, *advertised};
    return {remote_ip + ":" + std::to_string(*hello.peer_port), std::nullopt};
}

}  // namespace velk::cluster
