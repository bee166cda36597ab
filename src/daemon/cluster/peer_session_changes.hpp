#pragma once
// A session owner's word on its terminal size and its claim, applied to this node's copy of the
// session so that this node's clients see them at once.
#include <memory>

namespace velk {
struct DaemonContext;
}

namespace velk::cluster {

class ClusterNode;

void install_peer_session_changes(const std::shared_ptr<DaemonContext>& state, const std::shared_ptr<ClusterNode>& node);

}  // namespace velk::cluster
