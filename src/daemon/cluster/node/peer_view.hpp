#pragma once
// A linked peer as the node shows it (the addresses a peer is known and dialled by: peer_address.hpp).
#include <optional>
#include <string>

#include "daemon/cluster/parts/peer_address.hpp"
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

}  // namespace velk::cluster
