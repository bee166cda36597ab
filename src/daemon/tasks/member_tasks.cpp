/*
 * Keeps a map of tasks for each member under one mutex: an answered listing replaces the member's
 * whole map, and events change single entries in it.
 */
#include "daemon/tasks/member_tasks.hpp"

namespace velk::tasks {

void MemberTasks::answered(const Uuid& member, std::vector<wire::Task> tasks) {
    // Built before locking to keep the lock short. A task id listed twice keeps its last entry.
    std::map<Uuid, wire::Task> by_id;
    for (auto& t : tasks) {
        const Uuid id = t.id;
        by_id.insert_or_assign(id, std::move(t));
    }
    std::lock_guard lock(mutex_);
    tasks_[member] = std::move(by_id);
}

void MemberTasks::upserted(const Uuid& member, const wire::Task& task) {
    std::lock_guard lock(mutex_);
    tasks_[member].insert_or_assign(task.id, task);
}

void MemberTasks::removed(const Uuid& member, const Uuid& task_id) {
    std::lock_guard lock(mutex_);
    if (auto it = tasks_.find(member); it != tasks_.end()) it->second.erase(task_id);
}

std::vector<wire::Task> MemberTasks::last_known(const Uuid& member) const {
    std::vector<wire::Task> out;
    std::lock_guard lock(mutex_);
    // Uses find, so asking about an unknown member adds no entry for it.
    if (auto it = tasks_.find(member); it != tasks_.end())
        for (const auto& [_, t] : it->second) out.push_back(t);
    return out;
}

}  // namespace velk::tasks
