#pragma once
// What the host requests (files, logs, clients, notifications, addresses) reach of the daemon.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class LocalAddressList;
class SharedConfig;
namespace db {
class Database;
}
namespace rpc {
struct ClientEndpoint;
class RouteDoor;
}  // namespace rpc
}  // namespace velk

namespace velk::host {

struct HostNeeds {
    std::shared_ptr<SharedConfig> config;
    // Absent when no database is open.
    std::shared_ptr<db::Database> database;
    // The node's label, and the members asked for their notifications.
    std::shared_ptr<ClusterLink> cluster;
    // The connected clients, asked for their logs.
    std::shared_ptr<rpc::ClientEndpoint> client_endpoint;
    // This node's detected addresses.
    std::shared_ptr<LocalAddressList> local_addresses;
    // Who may read /notifications.
    std::shared_ptr<const rpc::RouteDoor> door;
};

}  // namespace velk::host
