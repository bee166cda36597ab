#pragma once
// What the restarts that clients and members ask for reach of the daemon.
#include <memory>
#include <string_view>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
class StopRequests;
class TaskScope;
namespace rpc {
class AuditLog;
}
}  // namespace velk

namespace velk::service {

struct ServiceNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "service";
    // Its node id names this node before the cluster node runs.
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<ClusterLink> cluster;
    std::shared_ptr<rpc::AuditLog> audit;
    // A restart is the run's own stop with the restart flag set.
    std::shared_ptr<StopRequests> stop;
    // Where a restart waits for its answer to go out.
    std::shared_ptr<TaskScope> tasks;
};

}  // namespace velk::service
