#pragma once
// What members report of their own tasks and runs, for this node's clients.
#include "daemon/tasks/task_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::tasks {

void register_peer_task_events(PeerServers& servers, NeedsOf<TaskNeeds> needs);

}  // namespace velk::tasks
