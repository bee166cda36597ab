#pragma once
// The loop a clustered daemon runs for its peers: every 30 s the peers hear which sessions live
// here (and the replicated state gets back any live session it lost); a peer that connects hears
// it at once. The sessions and tasks modules relay their own events.
#include <memory>

namespace velk {
struct DaemonContext;
class LoopSet;
struct Uuid;
}

namespace velk::cluster {

class ClusterNode;

// The loop ends when `loops` is stopped, before the runtime goes.
void start_peer_loops(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node,
                      LoopSet& loops);
// What a peer that has just connected hears at once rather than at the next turn of the loops:
// the commands this node offers (when it has any) and the sessions that live here (also none).
void announce_to_new_peer(DaemonContext& state, ClusterNode& node, const Uuid& peer);

}  // namespace velk::cluster
