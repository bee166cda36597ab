#pragma once
// What a domain's handlers and loops are given of the running daemon: the configuration, the
// database, the cluster membership, the sessions and projects of this node, how an agent reaches
// the daemon, the audit log and each domain's own slot (its service, its channels). The rest of the daemon (the connections, the stop
// sequence, the runtimes, the executable's facts) is the daemon's own (DaemonState) and stays
// out of the domains' reach.
#include <memory>
#include <string>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/domain_slots.hpp"
#include "daemon/core/shared_config.hpp"

namespace velk {

namespace rpc {
class AuditLog;
}
namespace db {
class Database;
}
namespace sessions {
class SessionManager;
}
namespace projects {
class ProjectService;
}

// Capacities of the broadcast channels.
inline constexpr std::size_t kSignalChannelCapacity = 16;
inline constexpr std::size_t kEventChannelCapacity = 64;
inline constexpr std::size_t kChatChannelCapacity = 512;

struct DaemonContext {
    std::shared_ptr<SharedConfig> config;
    // The local database; absent when none is open.
    std::shared_ptr<db::Database> database;
    // This node's cluster membership as request routing sees it; standalone until the cluster
    // node replaces it at start-up.
    std::shared_ptr<ClusterLink> cluster = std::make_shared<StandaloneClusterLink>();
    // The live sessions of this node.
    std::shared_ptr<sessions::SessionManager> session_manager;
    // The projects of this node (registry and record changes); set by the projects module at start.
    std::shared_ptr<projects::ProjectService> projects;
    // How the agents this daemon starts reach it: its token, its address and whether it speaks TLS.
    std::string auth_token;
    std::string daemon_endpoint;
    bool tls_enabled = false;
    // Disabled unless `audit_log_path` is set.
    std::shared_ptr<rpc::AuditLog> audit_log;
    // What each domain keeps for the run without naming it here (its own channels, for example).
    DomainSlots domains;
};

}  // namespace velk
