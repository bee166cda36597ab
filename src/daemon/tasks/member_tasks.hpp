#pragma once
// What this node last heard of each member's tasks: the member's answer to the last listing and
// its task events since. A listing that a member does not answer (asleep, cut off) shows these,
// as a member out of reach still has its sessions listed from their replicated copies.
#include <map>
#include <mutex>
#include <vector>

#include "util/uuid.hpp"
#include "wire/types.hpp"

namespace velk::tasks {

class MemberTasks {
public:
    // All of `member`'s tasks, as it answered a listing.
    void answered(const Uuid& member, std::vector<wire::Task> tasks);
    void upserted(const Uuid& member, const wire::Task& task);
    void removed(const Uuid& member, const Uuid& task_id);
    std::vector<wire::Task> last_known(const Uuid& member) const;

private:
    mutable std::mutex mutex_;
    std::map<Uuid, std::map<Uuid, wire::Task>> tasks_;
};

}  // namespace velk::tasks
