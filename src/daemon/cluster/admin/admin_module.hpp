#pragma once
// Cluster administration: the client requests that read and steer the cluster and its nodes.
#include <memory>

#include "daemon/core/daemon_module.hpp"

namespace velk::cluster::admin {
std::unique_ptr<DaemonModule> make_cluster_admin_module();
}
