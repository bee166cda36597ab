#pragma once
// Peer addresses are "host:port" (IPv6 hosts in brackets), or "tunnel:" and an endpoint id: the
// host of one, where a member's peer port is dialled, and what a link a peer opened is known by.
#include <optional>
#include <string>

#include "wire/cluster.hpp"

namespace velk::cluster {

// The host part of a peer address: "tunnel:…" whole, "[v6]" with its brackets, else the text
// before the last colon.
std::string address_host(const std::string& address);
// Where a member's peer port is dialled: the host it advertises with its peer port.
std::optional<std::string> advertised_peer_address(const wire::NodeMetadata& metadata);
// The address of a link a peer opened:
// the label it is known by here and, when its hello tells one, where it may be dialled.
struct InboundAddress {
    std::string label;
    std::optional<std::string> dial;
};
InboundAddress inbound_link_address(const std::string& remote_ip, const wire::NodeMetadata& hello,
                                    const std::string& remote_text);

}  // namespace velk::cluster
