#pragma once
// Cluster membership: started first, so every other domain finds the node behind its seams.
#include <memory>

#include "daemon/cluster/cluster_needs.hpp"
#include "daemon/cluster/node_hooks.hpp"
#include "daemon/cluster/node_start_parts.hpp"
#include "daemon/core/daemon_module.hpp"

namespace velk::cluster {
std::unique_ptr<DaemonModule> make_cluster_module(NodeHooks hooks, NeedsOf<ClusterNeeds> needs,
                                                  NeedsOf<NodeStartParts> daemon);
}
