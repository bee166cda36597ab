#pragma once
// Reading and changing this node's cluster membership: status, configuration, initialisation.

#include <memory>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"

namespace velk::cluster::admin {

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ClusterStatus>> cluster_status(
    std::shared_ptr<AdminNeeds> state);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetClusterConfig>> get_cluster_config(
    std::shared_ptr<AdminNeeds> state);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateClusterConfig>> update_cluster_config(
    std::shared_ptr<AdminNeeds> state, wire::client_message::UpdateClusterConfig request);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::InitCluster>> init_cluster(
    std::shared_ptr<AdminNeeds> state, wire::client_message::InitCluster request);

}  // namespace velk::cluster::admin
