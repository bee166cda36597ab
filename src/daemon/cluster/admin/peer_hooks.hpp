#pragma once
// The peer messages of cluster administration: renames, forget messages, node commands and
// defaults and their announcements, the acknowledgements of relayed actions, and an executable
// sent by another node.
#include <memory>

namespace velk {
struct DaemonContext;
}
namespace velk::cluster {
class ClusterNode;
}

namespace velk::cluster::admin {
void install_peer_hooks(const std::shared_ptr<DaemonContext>& state, const std::shared_ptr<ClusterNode>& node);
}
