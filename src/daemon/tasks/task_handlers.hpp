#pragma once
// The local answers to the task requests: each takes the scheduler and the decoded request and
// yields the replies for the asking connection (none or one); a failure is thrown.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::tasks {

class Scheduler;

// CreateTask, UpdateTask, DeleteTask, GetTask, ListTaskRuns, CancelTask, TriggerTask,
// ClearTaskRuns and ListTasks (this node's tasks only).
boost::asio::awaitable<rpc::Replies> handle_local_task_request(std::shared_ptr<Scheduler> scheduler,
                                                          const wire::ClientMessage& message);

}  // namespace velk::tasks
