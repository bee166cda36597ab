#pragma once
// The running cluster node as the administration requests see it, and the small shared helpers
// of those requests: peer address hosts, the cluster settings message, config saves, restarts.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/peer_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonContext;
struct DaemonConfig;
struct ClusterSection;
}  // namespace velk

namespace velk::cluster {
class ClusterNode;
}

namespace velk::cluster::admin {

// Called by the cluster module once its node runs: the node becomes reachable from the
// administration handlers, and its peer messages of this area reach them.
void attach_node(const std::shared_ptr<DaemonContext>& state, std::shared_ptr<ClusterNode> node);
void detach_node(const DaemonContext& state);
// Null on a daemon without a cluster node.
std::shared_ptr<ClusterNode> running_node(const DaemonContext& daemon);

// The host part of a peer address: "tunnel:…" whole, "[v6]" with its brackets, else the text
// before the last colon.
std::string address_host(const std::string& address);
// What of a peer address names one member: its host, except on loopback, where members share
// the machine and are told apart by their ports (127.0.0.1:9300 and localhost:9300 are one), and
// a loopback address other than 127.0.0.1 by its address (127.0.0.5:9300 and 127.0.0.6:9300 are two).
std::string address_member(const std::string& address);

// The SyncClusterConfig that tells peers this node's cluster settings.
wire::PeerMessage build_cluster_settings(const ClusterSection& section, std::vector<std::string> peers,
                                         const DaemonConfig& config);

// Applies `change` to the running configuration and saves config.toml (atomically, fsynced).
// Yields the save error's text, empty on success; the change stays in memory either way.
boost::asio::awaitable<std::string> change_config(std::shared_ptr<DaemonContext> state,
                                                  std::function<void(DaemonConfig&)> change);

// Stops the daemon after `delay` so that it starts again (a new process, or the service manager).
boost::asio::awaitable<void> restart_after(std::shared_ptr<DaemonContext> state, std::chrono::milliseconds delay);

wire::ServerMessage action_ack(std::string action, bool ok, std::string message);
inline constexpr const char* kNotClustered =
    "this daemon is not configured for cluster mode - use InitCluster or AdoptNode to set up clustering";
inline constexpr std::string_view kAdminTarget = "velk_daemon::server::cluster_handlers";

}  // namespace velk::cluster::admin
