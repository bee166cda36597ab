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
struct DaemonConfig;
}  // namespace velk
namespace velk::cluster {
class ClusterNode;
}

namespace velk::cluster::admin {

// Each of these saves config.toml before the change is in force and yields the save error's
// text (empty when stored); a refused save changes nothing.
boost::asio::awaitable<std::string> rename_here(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node,
                                                std::string name);

// An empty list stands for the shells found on this machine.
boost::asio::awaitable<std::string> apply_commands_here(std::shared_ptr<DaemonContext> state,
                                                        std::shared_ptr<ClusterNode> node,
                                                        std::vector<wire::NodeCommand> commands);

// Absent: unchanged; empty: cleared; else set.
boost::asio::awaitable<std::string> apply_defaults_here(std::shared_ptr<DaemonContext> state,
                                                        std::shared_ptr<ClusterNode> node,
                                                        std::optional<std::string> default_pty_shell,
                                                        std::optional<std::string> default_session_user);
// The same change, for a request that saves it with others; once stored, defaults_in_force
// hands the saved defaults to the sessions and the peers.
void change_defaults(DaemonConfig& c, const std::optional<std::string>& default_pty_shell,
                     const std::optional<std::string>& default_session_user);
void defaults_in_force(DaemonContext& state, const std::shared_ptr<ClusterNode>& node);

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
