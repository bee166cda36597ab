#pragma once
// What a domain's handlers and loops are given of the running daemon: the configuration, the
// database, the cluster membership, the sessions of this node, how an agent reaches the daemon,
// what the daemon says of its executable and what it may ask of the stop sequence. Each domain's
// own parts (its service, its channels, the host's addresses) are app's, made with the state: a
// module is handed only what it declared it needs of them. The rest of the daemon (the client
// endpoint, the stop sequence, the runtimes, the handler and push tables) is the daemon's own
// (DaemonState) and stays out of the domains' reach.
#include <memory>
#include <string>

#include "daemon/core/agent_reach.hpp"
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/core/cli_version.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_memory.hpp"
#include "daemon/core/executable_facts.hpp"
#include "daemon/core/task_scope.hpp"

namespace velk {

class SharedConfig;
namespace db {
class Database;
}
namespace sessions {
class SessionManager;
}
class StopRequests;
struct DomainParts;

struct DaemonContext {
    std::shared_ptr<SharedConfig> config;
    // The local database; absent when none is open.
    std::shared_ptr<db::Database> database;
    // This node's cluster membership as request routing sees it; standalone until the cluster
    // node replaces it at start-up, and again once the node's tasks have ended at the stop.
    std::shared_ptr<ClusterLink> cluster = std::make_shared<StandaloneClusterLink>();
    // The live sessions of this node.
    std::shared_ptr<sessions::SessionManager> session_manager;
    AgentReach agent_reach;
    // Shared with the needs that announce it: a hello or a status waits there for the digest.
    std::shared_ptr<ExecutableFacts> executable = std::make_shared<ExecutableFacts>();
    // The CLI's version whenever it is probed.
    std::shared_ptr<CliVersion> cli_version = std::make_shared<CliVersion>();
    // What each domain keeps for the run, made with the state (app/domain_parts.hpp).
    std::shared_ptr<DomainParts> parts;
    // What a domain may ask of the stop sequence (core/handoff.hpp).
    std::shared_ptr<StopRequests> stop;
    // Work a handler or a loop starts that outlives it (an update, a restart, a config save, a
    // delayed disconnect): closed once the client connections have ended, its requests let
    // finish within a limit, and joined before the modules stop.
    std::shared_ptr<TaskScope> tasks = std::make_shared<TaskScope>();
    // What the daemon may hold for its clients, its viewers and its peers (core/daemon_memory.hpp).
    std::shared_ptr<DaemonMemory> memory = std::make_shared<DaemonMemory>();
};

}  // namespace velk
