#pragma once
// What a node does to itself when a client or a peer renames it, gives it commands or session
// defaults, removes a member or makes it leave the cluster. `node` is null on a daemon without
// a cluster node.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/uuid.hpp"
#include "wire/cluster.hpp"

namespace velk {
struct DaemonContext;
}
namespace velk::cluster {
class ClusterNode;
}

namespace velk::cluster::admin {

boost::asio::awaitable<void> rename_here(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node,
                                         std::string name);

// An empty list stands for the shells found on this machine.
boost::asio::awaitable<void> apply_commands_here(std::shared_ptr<DaemonContext> state,
                                                 std::shared_ptr<ClusterNode> node,
                                                 std::vector<wire::NodeCommand> commands);

// Absent: unchanged; empty: cleared; else set.
boost::asio::awaitable<void> apply_defaults_here(std::shared_ptr<DaemonContext> state,
                                                 std::shared_ptr<ClusterNode> node,
                                                 std::optional<std::string> default_pty_shell,
                                                 std::optional<std::string> default_session_user);

// Stops linking to `peer`: its addresses leave the configured peers and the dial list, its link closes.
boost::asio::awaitable<void> forget_peer(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node,
                                         Uuid peer, std::optional<std::string> peer_address,
                                         std::chrono::milliseconds disconnect_delay = std::chrono::milliseconds(0));

// Leaves the cluster (its own remove_node): every link closes and no peer is dialled any more.
boost::asio::awaitable<void> leave_cluster(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node);

// Every peer refused this node's cluster token: the node removes its peers (a hello of theirs is
// refused from then on), drops its whole cluster table and waits to be adopted again.
boost::asio::awaitable<void> leave_for_readoption(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node);


}  // namespace velk::cluster::admin
