#pragma once
// The running cluster node as the administration requests see it, and the small shared helpers
// of those requests: config saves and their acknowledgements.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk {
class SharedConfig;
struct DaemonConfig;
namespace rpc {
class AuditLog;
}
}  // namespace velk

namespace velk::cluster {
class ClusterNode;
}

namespace velk::cluster::admin {

// The node this daemon runs, as the administration handlers reach it: set while it runs.
class RunningNode : public std::atomic<std::shared_ptr<ClusterNode>> {};

// Null on a daemon without a cluster node. The cluster module's attach and detach hooks
// (node_hooks) set it while its node runs.
std::shared_ptr<ClusterNode> running_node(const AdminNeeds& state);
// The client endpoint's; disabled where none was set up.
rpc::AuditLog& audit_log(const AdminNeeds& state);

// Applies `change` to a copy of the running configuration, saves it to config.toml (atomically,
// fsynced) and only then puts it in force. Yields the save error's text, empty on success; a
// refused save leaves the running configuration as it was.
boost::asio::awaitable<std::string> change_config(std::shared_ptr<SharedConfig> config,
                                                  std::function<void(DaemonConfig&)> change);

wire::server_message::ClusterActionAck action_ack(std::string action, bool ok, std::string message);
// A change of another node's settings is served by that node (the router sends it there): one
// that reached this node names another.
std::string not_this_node(const Uuid& named);
inline constexpr const char* kNotClustered =
    "this daemon is not configured for cluster mode - use InitCluster or AdoptNode to set up clustering";
inline constexpr std::string_view kAdminTarget = "velk_daemon::server::cluster_handlers";

}  // namespace velk::cluster::admin
