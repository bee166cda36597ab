#include "daemon/app/node_start_parts.hpp"

#include "daemon/app/module_needs.hpp"
#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "util/error.hpp"

namespace velk {

cluster::NodeStartParts node_start_parts(const std::shared_ptr<rpc::DaemonState>& daemon) {
    const std::weak_ptr<rpc::DaemonState> weak = daemon;
    cluster::NodeStartParts parts;
    parts.replicated_records = daemon->replicated_records;
    parts.peer_servers = daemon->peer_servers;
    parts.host_stall_ms = daemon->host_stall_ms;
    parts.host_stall_readers = daemon->host_stall_readers;
    parts.auth_rate_limiter = daemon->auth_rate_limiter;
    parts.control_runtime = daemon->control_runtime;
    parts.serve_request = [weak](rpc::ConnectionContext& ctx, const wire::ClientMessage& message) {
        auto state = weak.lock();
        if (!state) throw Error("daemon is shutting down");
        return rpc::serve_request(std::move(state), ctx, message);
    };
    parts.install_node = [weak](std::shared_ptr<cluster::ClusterNode> node, sessions::SessionOwnership* sessions) {
        auto state = weak.lock();
        if (!state) return;
        cluster::install_cluster_seams(*state, std::move(node), sessions);
        remake_module_needs(*state);
    };
    parts.hold_daemon = [weak]() -> std::shared_ptr<const void> { return weak.lock(); };
    parts.memory = daemon->memory;
    return parts;
}

NeedsOf<cluster::NodeStartParts> node_start_parts_from(std::weak_ptr<rpc::DaemonState> daemon) {
    return NeedsOf<cluster::NodeStartParts>([daemon = std::move(daemon)]() -> std::optional<cluster::NodeStartParts> {
        auto running = daemon.lock();
        if (!running) return std::nullopt;
        return node_start_parts(running);
    });
}

}  // namespace velk
