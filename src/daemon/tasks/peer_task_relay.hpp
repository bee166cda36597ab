#pragma once
// A clustered daemon's task events go to every peer: changed tasks, runs and deleted task ids.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace velk {
struct DaemonContext;
class LoopSet;
}  // namespace velk

namespace velk::tasks {

// Nothing on a daemon that runs no cluster node. The loops end with their channels, the node or
// `loops`.
void start_peer_task_relay(const std::shared_ptr<DaemonContext>& state, boost::asio::any_io_executor executor,
                           LoopSet& loops);

}  // namespace velk::tasks
