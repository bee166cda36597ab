#pragma once
// A clustered daemon's task events go to every peer: changed tasks, runs and deleted task ids.
#include <boost/asio/any_io_executor.hpp>

#include "daemon/tasks/task_needs.hpp"

namespace velk {
class LoopSet;
}

namespace velk::tasks {

// Nothing on a daemon that runs no cluster node. The loops end with their channels, the node or
// `loops`.
void start_peer_task_relay(const TaskNeeds& daemon, boost::asio::any_io_executor executor, LoopSet& loops);

}  // namespace velk::tasks
