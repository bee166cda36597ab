#pragma once
// What a node does to itself when a client or a peer renames it, gives it commands or session
// defaults, removes a member or makes it leave the cluster. `node` is null on a daemon without
// a cluster node.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/cluster/state/member_changes.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"

namespace velk {
struct DaemonConfig;
}
namespace velk::cluster {
class ClusterNode;
}

namespace velk::cluster::admin {

// Each of these saves config.toml before the change is in force and yields the save error's
// text (empty when stored); a refused save changes nothing.
boost::asio::awaitable<std::string> rename_here(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                                std::string name);

// An empty list stands for the shells found on this machine.
boost::asio::awaitable<std::string> apply_commands_here(std::shared_ptr<AdminNeeds> state,
                                                        std::shared_ptr<ClusterNode> node,
                                                        std::vector<wire::NodeCommand> commands);

// Absent: unchanged; empty: cleared; else set.
boost::asio::awaitable<std::string> apply_defaults_here(std::shared_ptr<AdminNeeds> state,
                                                        std::shared_ptr<ClusterNode> node,
                                                        std::optional<std::string> default_pty_shell,
                                                        std::optional<std::string> default_session_user);
// The same change, for a request that saves it with others; once stored, defaults_in_force
// hands the saved defaults to the sessions and the peers.
void change_defaults(DaemonConfig& c, const std::optional<std::string>& default_pty_shell,
                     const std::optional<std::string>& default_session_user);
void defaults_in_force(AdminNeeds& state, const std::shared_ptr<ClusterNode>& node);

// What taking a peer out of config.toml dropped, for the running node to forget as well.
struct PeerUnconfigured {
    std::string error;  // the save's, empty when config.toml no longer names the peer
    std::vector<std::string> dropped;
    std::vector<std::string> reached;
};

// Writes config.toml without `peer` (its configured addresses and entry); the running node is untouched.
boost::asio::awaitable<PeerUnconfigured> unconfigure_peer(std::shared_ptr<AdminNeeds> state,
                                                          std::shared_ptr<ClusterNode> node, Uuid peer,
                                                          std::optional<std::string> peer_address);

// Drops an unconfigured peer from the running node: its records, its dial addresses, its link.
boost::asio::awaitable<void> drop_peer(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node, Uuid peer,
                                       PeerUnconfigured unconfigured, std::chrono::milliseconds disconnect_delay);

// Stops linking to `peer`: its addresses leave the configured peers and the dial list, its link closes.
// A refused save is logged; the peer is dropped all the same (a peer told the node to forget it).
boost::asio::awaitable<void> forget_peer(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                         Uuid peer, std::optional<std::string> peer_address,
                                         std::chrono::milliseconds disconnect_delay = std::chrono::milliseconds(0));

// Leaves the cluster (its own remove_node): saved first, then the peers are told, every link closes and
// no peer is dialled any more. Returns the save's error, the node left as it was.
boost::asio::awaitable<std::string> leave_cluster(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node);

// A member removed before is refused no more: here, in the database, and what it owns taken in again.
boost::asio::awaitable<void> readmit_member(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                            Uuid member);

// What a peer told of a member this node had not heard of: its removal (the member is forgotten,
// as a PeerForgetNode does) or its adoption at that peer (it is taken back, with the certificate
// the adoption confirmed).
boost::asio::awaitable<void> carry_out_member_change(std::shared_ptr<AdminNeeds> state,
                                                     std::shared_ptr<ClusterNode> node, Uuid member, HeldChange change);

// Gives the cluster a new token after `removed` left it: saved, taken by the node (the old one
// retired), and told to every other member over its link. The save's error, empty when stored.
boost::asio::awaitable<std::string> replace_cluster_token(std::shared_ptr<AdminNeeds> state,
                                                          std::shared_ptr<ClusterNode> node, Uuid removed);

// Every peer refused this node's cluster token: the node removes its peers (a hello of theirs is
// refused from then on), drops its whole cluster table and waits to be adopted again.
boost::asio::awaitable<void> leave_for_readoption(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node);

}  // namespace velk::cluster::admin
