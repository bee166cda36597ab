#include "daemon/projects/project_sessions.hpp"

#include <mutex>

#include "daemon/core/daemon_context.hpp"

namespace velk::projects {

namespace {

struct ProjectSessionsSlot {
    std::mutex mutex;
    std::shared_ptr<ProjectSessions> sessions;
};

}  // namespace

void set_project_sessions(const DaemonContext& daemon, std::shared_ptr<ProjectSessions> sessions) {
    auto& slot = daemon.domains.get<ProjectSessionsSlot>();
    std::lock_guard lock(slot.mutex);
    slot.sessions = std::move(sessions);
}

std::shared_ptr<ProjectSessions> project_sessions(const DaemonContext& daemon) {
    auto& slot = daemon.domains.get<ProjectSessionsSlot>();
    std::lock_guard lock(slot.mutex);
    return slot.sessions;
}

}  // namespace velk::projects
