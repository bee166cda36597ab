#pragma once
// The tasks domain's broadcast channels: this node's scheduler publishes its changed tasks, runs
// and deleted task ids; a peer's task events arrive on remote_task_tx.
#include "daemon/core/daemon_context.hpp"

namespace velk::tasks {

struct TaskChannels {
    BroadcastSender<TaskPtr> task_update_tx{kEventChannelCapacity};
    BroadcastSender<TaskRunPtr> task_run_tx{kEventChannelCapacity};
    BroadcastSender<Uuid> task_delete_tx{kEventChannelCapacity};
    BroadcastSender<RemoteTaskEvent> remote_task_tx{kEventChannelCapacity};
};

inline TaskChannels& task_channels(const DaemonContext& daemon) {
    return required_part(daemon.parts.task_channels, "task channels");
}

}  // namespace velk::tasks
