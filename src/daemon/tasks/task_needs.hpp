#pragma once
// What the task requests, the peer task events and the scheduler reach of the daemon.
#include <memory>
#include <string_view>

#include "daemon/core/module_needs.hpp"
#include "daemon/tasks/task_sessions.hpp"

namespace velk {
class ClusterLink;
class SharedConfig;
class TaskScope;
namespace db {
class Database;
}
}  // namespace velk

namespace velk::tasks {

struct TaskChannels;

struct TaskNeeds {
    // This module's name as the server of its peer kinds (server= in peer_message.wire).
    static constexpr std::string_view peer_server = "tasks";
    std::shared_ptr<SharedConfig> config;
    // Absent when no database is open.
    std::shared_ptr<db::Database> database;
    // Moves and the task list reach the other members through it.
    std::shared_ptr<ClusterLink> cluster;
    // Where the scheduler starts a task's session.
    TaskSessions sessions;
    // Where a move's rollback runs on after its answer.
    std::shared_ptr<TaskScope> tasks;
    std::shared_ptr<TaskChannels> channels;
};

}  // namespace velk::tasks
