#pragma once
// What the cluster node takes of the daemon itself, made from its state when the cluster module
// starts: the parts, and hooks that hold the daemon only weakly.
#include <memory>

#include "daemon/cluster/node_start_parts.hpp"
#include "daemon/core/module_needs.hpp"

namespace velk {
namespace rpc {
struct DaemonState;
}

cluster::NodeStartParts node_start_parts(const std::shared_ptr<rpc::DaemonState>& daemon);
// Made when asked, from the daemon as it stands then (the tables are filled after the modules
// are made).
NeedsOf<cluster::NodeStartParts> node_start_parts_from(std::weak_ptr<rpc::DaemonState> daemon);

}  // namespace velk
