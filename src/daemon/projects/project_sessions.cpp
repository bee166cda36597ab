#include "daemon/projects/project_sessions.hpp"

#include "daemon/core/daemon_context.hpp"

namespace velk::projects {

void set_project_sessions(const DaemonContext& daemon, std::shared_ptr<ProjectSessions> sessions) {
    required_part(daemon.parts.project_sessions, "project sessions slot").store(std::move(sessions));
}

std::shared_ptr<ProjectSessions> project_sessions(const DaemonContext& daemon) {
    return required_part(daemon.parts.project_sessions, "project sessions slot").load();
}

}  // namespace velk::projects
