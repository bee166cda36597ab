#pragma once
// Actions on a node that may be another member: restart, TLS set-up, the relay tunnel switch
// and a new daemon executable. Each waits for the target's acknowledgement.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/cluster/node/ack_waits.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"

namespace velk::cluster::admin {

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayEnableTls>> relay_enable_tls(
    std::shared_ptr<AdminNeeds> state, std::string target_node_id, std::optional<std::string> tailscale_name);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayTunnelEnable>> relay_tunnel_enable(
    std::shared_ptr<AdminNeeds> state, bool enabled);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateNodeDaemon>> update_node_daemon(
    std::shared_ptr<AdminNeeds> state, wire::client_message::UpdateNodeDaemon request);

}  // namespace velk::cluster::admin
