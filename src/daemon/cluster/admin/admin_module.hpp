#pragma once
// Cluster administration: the client requests that read and steer the cluster and its nodes.
#include <memory>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/cluster/node_hooks.hpp"
#include "daemon/core/daemon_module.hpp"

namespace velk::cluster::admin {
std::unique_ptr<DaemonModule> make_cluster_admin_module(NeedsOf<AdminNeeds> needs);
// What the administration does with the cluster module's node: it reaches it from its handlers,
// takes the peer messages of its area, and leaves the cluster when every peer refuses the token.
NodeHooks node_hooks(NeedsOf<AdminNeeds> needs);
}  // namespace velk::cluster::admin
