#pragma once
// The loops a clustered daemon runs for its peers: this node's task and agent-idle events go to
// every peer, and every 30 s the peers hear which sessions live here (and the replicated state
// gets back any live session it lost).
#include <memory>

namespace velk {
struct DaemonState;
}

namespace velk::background {
class LoopSet;
}

namespace velk::cluster {

class ClusterNode;

// The loops end when `loops` is stopped, before the runtime goes.
void start_peer_loops(std::shared_ptr<DaemonState> state, std::shared_ptr<ClusterNode> node,
                      background::LoopSet& loops);

}  // namespace velk::cluster
