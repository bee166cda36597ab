#pragma once
// A linked peer as the node shows it, and the addresses a peer is known and dialled by.
#include <optional>
#include <string>

#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"

namespace velk::cluster {

struct PeerView {
    Uuid node_id;
    std::string addr;
    // Where the other members may dial the peer, as learnt from this link: the address that was
    // dialled, or for a link it opened, the host it advertises with its peer port. Nothing when
    // its hello gave neither; a connection's source address is never one.
    std::optional<std::string> dial_addr;
    wire::NodeMetadata metadata;
    std::optional<wire::NodeMetricsSummary> metrics;
    // When the last message from this peer arrived, on any of its links.
    std::optional<SystemTime> last_heartbeat;
};

// Peer addresses are "host:port" (IPv6 hosts in brackets). Where a member's peer port is
// dialled: the host it advertises with its peer port.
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
