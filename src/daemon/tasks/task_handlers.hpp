#pragma once
// The local answers to the task requests: each takes the scheduler and the decoded request and
// yields the replies for the asking connection (none or one); a failure is thrown.

#include <functional>
#include <memory>
#include <vector>

#include "daemon/core/module_needs.hpp"
#include "daemon/rpc/replies.hpp"
#include "daemon/tasks/task_needs.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {
class HandlerTable;
}

namespace velk::tasks {

class Scheduler;
// Where the handlers find this node's scheduler: none until it has started.
using SchedulerSource = std::function<std::shared_ptr<Scheduler>()>;

// CreateTask, UpdateTask, DeleteTask, GetTask, ListTaskRuns, CancelTask, TriggerTask and
// ClearTaskRuns, one handler each.
void register_local_task_handlers(rpc::HandlerTable& table, NeedsOf<TaskNeeds> needs, const SchedulerSource& scheduler);

// ListTasks as this node answers it: its own tasks only.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ListTasks>> local_task_list(
    std::shared_ptr<Scheduler> scheduler);

}  // namespace velk::tasks
