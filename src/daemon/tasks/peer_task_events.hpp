#pragma once
// What members report of their own tasks and runs, for this node's clients, and kept as what
// was last heard of them.
#include <memory>

#include "daemon/tasks/task_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::tasks {

class MemberTasks;

void register_peer_task_events(PeerServers& servers, NeedsOf<TaskNeeds> needs, std::shared_ptr<MemberTasks> members);

}  // namespace velk::tasks
