#pragma once
// The one shared record of a running daemon: long-lived handles, facts about the executable,
// the flags of the stop sequence and the broadcast senders that reach every connected client.
// Built once per run and never changed afterwards; what changes sits behind its locks,
// atomics and channels.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/domain_slots.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/app/handoff.hpp"
#include "daemon/core/runtime.hpp"

namespace velk {

class AuthRateLimiter;
class AuditLog;
namespace db {
class Database;
}
namespace server {
class ConnectedClientRegistry;
class PendingLogRequests;
}  // namespace server
namespace session {
class SessionManager;
}
namespace rpc {
class ClientPushes;
class HandlerTable;
}  // namespace rpc
class ReplicatedRecords;
namespace projects {
class ProjectService;
}

// Capacities of the broadcast channels.
inline constexpr std::size_t kSignalChannelCapacity = 16;
inline constexpr std::size_t kEventChannelCapacity = 64;
inline constexpr std::size_t kChatChannelCapacity = 512;

// The running configuration: readers take a snapshot; writers replace it as a whole.
class SharedConfig {
public:
    explicit SharedConfig(DaemonConfig config)
        : current_(std::make_shared<const DaemonConfig>(std::move(config))) {}
    std::shared_ptr<const DaemonConfig> get() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // Applies `change` to a copy and installs it; returns the new snapshot.
    template <typename Fn>
    std::shared_ptr<const DaemonConfig> update(Fn&& change) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<DaemonConfig>(*current_);
        change(*next);
        current_ = std::move(next);
        return current_;
    }
    // Held across a change and its save to config.toml, and by the file watcher across reading
    // the file and installing it, so a reload never installs a file older than the running record.
    std::mutex& file_mutex() const { return file_mutex_; }

private:
    mutable std::mutex mutex_;
    mutable std::mutex file_mutex_;
    std::shared_ptr<const DaemonConfig> current_;
};

struct DaemonState {
    DaemonState(DaemonConfig config, std::shared_ptr<std::atomic<bool>> restart_requested);

    std::string auth_token;
    std::string daemon_endpoint;
    std::shared_ptr<SharedConfig> config;

    // Facts about the running executable. The digest is computed after the listener is up:
    // read it under its mutex (absent until then, or when the file is unreadable).
    mutable std::mutex daemon_hash_mutex;
    std::optional<std::string> daemon_hash;
    std::string build_date;
    mutable std::mutex cli_version_mutex;
    std::optional<std::string> cli_version;

    std::optional<std::string> tunnel_endpoint_id;
    std::optional<std::string> tunnel_relay_url;
    bool tls_enabled = false;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    // The stop sequence.
    std::shared_ptr<UpdateHandoff> update_handoff = std::make_shared<UpdateHandoff>();
    std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> restart_requested;
    std::shared_ptr<std::atomic<std::uint64_t>> host_stall_ms = std::make_shared<std::atomic<std::uint64_t>>(0);

    // The input runtime, on which client connections run their I/O work.
    Runtime* io_runtime = nullptr;
    // The control-plane runtime: the cluster node and its peer links run there, apart from
    // client traffic.
    Runtime* control_runtime = nullptr;

    // The client endpoint: failed-auth limiter, audit log (disabled unless `audit_log_path` is
    // set), registered client connections and client-log relays waiting for an answer.
    std::shared_ptr<AuthRateLimiter> auth_rate_limiter;
    std::shared_ptr<AuditLog> audit_log;
    std::shared_ptr<server::ConnectedClientRegistry> clients;
    std::shared_ptr<server::PendingLogRequests> pending_log_requests;
    // The local database; absent when none is open.
    std::shared_ptr<db::Database> database;
    // This node's cluster membership as request routing sees it; standalone until the cluster
    // node replaces it at start-up.
    std::shared_ptr<ClusterLink> cluster = std::make_shared<StandaloneClusterLink>();
    // The live sessions of this node, and the addresses under which the node is reached.
    std::shared_ptr<session::SessionManager> session_manager;
    // Each request kind's handler, filled by the domain modules at start-up.
    std::shared_ptr<const rpc::HandlerTable> handlers;
    // What each domain does with its replicated records, filled by the modules with the handlers.
    std::shared_ptr<const ReplicatedRecords> replicated_records;
    // What every client connection is pushed, registered by the modules (none until then).
    std::shared_ptr<const rpc::ClientPushes> pushes;
    // The projects of this node (registry and record changes); set by the projects module at start.
    std::shared_ptr<projects::ProjectService> projects;
    std::shared_ptr<LocalAddressList> local_addresses = std::make_shared<LocalAddressList>();
    // What each domain keeps for the run without naming it here (its own channels, for example).
    DomainSlots domains;

    // Broadcast senders; every connection subscribes to all of them.
    BroadcastSender<Signal> cluster_role_tx{kSignalChannelCapacity};
    BroadcastSender<Signal> cluster_status_tx{kSignalChannelCapacity};
    BroadcastSender<Signal> snapshot_tx{kSignalChannelCapacity};
    BroadcastSender<Signal> notes_changed_tx{kSignalChannelCapacity};
    // A fresh host-metrics sample exists: clients are sent a new ClusterStatus.
    BroadcastSender<Signal> node_metrics_changed_tx{kSignalChannelCapacity};
    BroadcastSender<Uuid> session_killed_tx{kEventChannelCapacity};
    BroadcastSender<RemoteTaskEvent> remote_task_tx{kEventChannelCapacity};
    // This node's task scheduler publishes its changed tasks, runs and deleted task ids here.
    BroadcastSender<TaskPtr> task_update_tx{kEventChannelCapacity};
    BroadcastSender<TaskRunPtr> task_run_tx{kEventChannelCapacity};
    BroadcastSender<Uuid> task_delete_tx{kEventChannelCapacity};
    BroadcastSender<TeamChange> team_change_tx{kEventChannelCapacity};
    BroadcastSender<ServerMessagePtr> chat_change_tx{kChatChannelCapacity};
    BroadcastSender<AgentIdleEvent> remote_agent_idle_tx{kEventChannelCapacity};
    BroadcastSender<SessionInfoPtr> session_created_tx{kEventChannelCapacity};
    BroadcastSender<UpdateAnnouncement> remote_update_available_tx{kSignalChannelCapacity};
    BroadcastSender<ServerMessagePtr> update_ack_tx{kEventChannelCapacity};
    BroadcastSender<ClusterPreferencesPtr> cluster_preferences_tx{kSignalChannelCapacity};
};

// Fires the update hand-off: the run drains and ends (a caller wanting a replacement
// process sets restart_requested first).
inline void request_update_handoff(DaemonState& state) { state.update_handoff->request(); }

}  // namespace velk
