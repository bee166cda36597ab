#pragma once
// What the cluster administration's requests, peer messages, pushes and node hooks reach of the
// daemon.
#include <memory>
#include <string_view>

#include "daemon/cluster/own_metadata.hpp"
#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
class StopRequests;
class TaskScope;
namespace db {
class Database;
}
namespace metrics {
class PublishedHostMetrics;
}
namespace rpc {
class AuditLog;
}
namespace sessions {
class SessionControl;
class SessionLookups;
class SessionOwnership;
class SessionSettings;
struct SessionChannels;
}  // namespace sessions
}  // namespace velk

namespace velk::cluster {
struct ClusterChannels;
class SaveSlot;
}  // namespace velk::cluster

namespace velk::cluster::admin {

class RunningNode;

struct AdminNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "cluster_admin";
    std::shared_ptr<SharedConfig> config;
    // Absent when no database is open.
    std::shared_ptr<db::Database> database;
    // This node's id as its clients see it.
    std::shared_ptr<ClusterLink> cluster;
    // Where a node command's session starts, is found and ends, the node it is told to run on,
    // and what new sessions take of the node's settings; none on a daemon without a session
    // table.
    std::shared_ptr<sessions::SessionControl> session_control;
    std::shared_ptr<const sessions::SessionLookups> session_lookups;
    std::shared_ptr<const sessions::SessionOwnership> session_ownership;
    std::shared_ptr<sessions::SessionSettings> session_settings;
    std::shared_ptr<sessions::SessionChannels> session_channels;
    // Work that outlives a request: delayed disconnects, config writes, restarts.
    std::shared_ptr<TaskScope> tasks;
    std::shared_ptr<StopRequests> stop;
    std::shared_ptr<RunningNode> running_node;
    std::shared_ptr<ClusterChannels> channels;
    std::shared_ptr<SaveSlot> config_saves;
    // The client endpoint's audit log.
    std::shared_ptr<rpc::AuditLog> audit;
    // This host's figures, as the metrics domain publishes them (none while it publishes none).
    std::shared_ptr<const metrics::PublishedHostMetrics> host_metrics;
    // What this node tells of itself (its addresses, its tunnel identity, its build).
    OwnMetadataSources own;
};

}  // namespace velk::cluster::admin
