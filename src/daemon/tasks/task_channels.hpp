#pragma once
// The tasks domain's broadcast channels: this node's scheduler publishes its changed tasks, runs
// and deleted task ids; a peer's task events arrive on remote_task_tx.
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "util/uuid.hpp"

namespace velk::tasks {

struct TaskChannels {
    BroadcastSender<TaskPtr> task_update_tx{kEventChannelCapacity};
    BroadcastSender<TaskRunPtr> task_run_tx{kEventChannelCapacity};
    BroadcastSender<Uuid> task_delete_tx{kEventChannelCapacity};
    BroadcastSender<RemoteTaskEvent> remote_task_tx{kEventChannelCapacity};
};

}  // namespace velk::tasks
