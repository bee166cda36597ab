#pragma once
// What members report of their own tasks and runs, for this node's clients.
namespace velk {
class PeerServers;
}

namespace velk::tasks {

void register_peer_task_events(PeerServers& servers);

}  // namespace velk::tasks
