#pragma once
// Actions on a node that may be another member: restart, TLS set-up, the relay tunnel switch
// and a new daemon executable. Each waits for the target's acknowledgement.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/cluster/admin/ack_waits.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/uuid.hpp"
#include "wire/client_message.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::cluster::admin {

// Asks `peer` to restart, or to update itself from the manifest, through `node` (the link's
// restart_peer and relay_self_update).
boost::asio::awaitable<AckOutcome> restart_peer(ClusterNode& node, Uuid peer);
boost::asio::awaitable<AckOutcome> relay_self_update_to_peer(ClusterNode& node, Uuid peer, std::string manifest_url,
                                                             std::optional<std::string> token, bool refresh_artifacts);
// What the link's peer_versions answers.
std::vector<PeerVersion> peer_versions(const ClusterNode& node);

boost::asio::awaitable<rpc::Replies> relay_enable_tls(std::shared_ptr<DaemonContext> state, std::string target_node_id,
                                                 std::optional<std::string> tailscale_name);
boost::asio::awaitable<rpc::Replies> relay_tunnel_enable(std::shared_ptr<DaemonContext> state, bool enabled);
boost::asio::awaitable<rpc::Replies> update_node_daemon(std::shared_ptr<DaemonContext> state,
                                                   wire::client_message::UpdateNodeDaemon request);

}  // namespace velk::cluster::admin
