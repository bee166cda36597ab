#pragma once
// What the update requests, the members' update messages and the update check reach of the
// daemon.
#include <memory>
#include <string_view>

#include "daemon/core/module_needs.hpp"

namespace velk {
class CliVersion;
class ClusterLink;
class SharedConfig;
class StopRequests;
class TaskScope;
namespace rpc {
class AuditLog;
class RouteDoor;
}  // namespace rpc
}  // namespace velk

namespace velk::update {

struct UpdateChannels;

struct UpdateNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "update";
    // The [update] section: where a release comes from and how often one is looked for.
    std::shared_ptr<SharedConfig> config;
    // The members a cluster update reaches, and this node's id among them.
    std::shared_ptr<ClusterLink> cluster;
    std::shared_ptr<rpc::AuditLog> audit;
    std::shared_ptr<UpdateChannels> channels;
    // An applied update ends the run with a restart onto the new executable.
    std::shared_ptr<StopRequests> stop;
    // Where an update runs on once the request that started it is answered.
    std::shared_ptr<TaskScope> tasks;
    // The co-located CLI's version, as last asked.
    std::shared_ptr<CliVersion> cli_version;
    // Who may download a staged client over plain HTTP.
    std::shared_ptr<const rpc::RouteDoor> door;
};

}  // namespace velk::update
