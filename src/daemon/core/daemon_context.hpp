#pragma once
// What a domain's handlers and loops are given of the running daemon: the configuration, the
// database, the cluster membership, the sessions and projects of this node, how an agent reaches
// the daemon, the audit log, what the daemon says of itself (its executable, its addresses, its
// clients, a restart) and each domain's own slot (its service, its channels). The rest of the
// daemon (the client endpoint's machinery, the stop sequence, the runtimes, the handler and push
// tables) is the daemon's own (DaemonState) and stays out of the domains' reach.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/core/cli_version.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/domain_slots.hpp"
#include "daemon/core/exe_digest.hpp"
#include "daemon/core/local_address_list.hpp"

namespace velk {

class SharedConfig;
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
namespace rpc {
class ConnectedClientRegistry;
class PendingLogRequests;
}  // namespace rpc
class StopRequests;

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

    // Facts about the running executable, set at start-up: its digest once known (see ExeDigest),
    // the CLI's version whenever it is probed.
    ExeDigest daemon_hash;
    std::string build_date;
    CliVersion cli_version;
    // The addresses under which the node is reached.
    std::shared_ptr<LocalAddressList> local_addresses = std::make_shared<LocalAddressList>();
    // The connected clients (registered by their connections) and the client-log relays waiting
    // for an answer.
    std::shared_ptr<rpc::ConnectedClientRegistry> clients;
    std::shared_ptr<rpc::PendingLogRequests> pending_log_requests;
    // What a domain may ask of the stop sequence (core/handoff.hpp).
    std::shared_ptr<StopRequests> stop;
};

}  // namespace velk
