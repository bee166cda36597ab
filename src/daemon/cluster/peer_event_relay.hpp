#pragma once
// The loops a clustered daemon runs for its peers: this node's task and agent-idle events go to
// every peer, and every 30 s the peers hear which sessions live here (and the replicated state
// gets back any live session it lost).
#include <memory>

namespace velk {
struct DaemonState;
}

namespace velk::cluster {

class ClusterNode;

void start_peer_loops(std::shared_ptr<DaemonState> state, std::shared_ptr<ClusterNode> node);

}  // namespace velk::cluster
