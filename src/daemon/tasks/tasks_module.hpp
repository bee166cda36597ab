/*
 * Declares the factory that gives the daemon its scheduled-tasks module.
 */
#pragma once
// Scheduled tasks.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/tasks/task_needs.hpp"

namespace velk::tasks {
std::unique_ptr<DaemonModule> make_tasks_module(NeedsOf<TaskNeeds> needs);
}
