#include "daemon/app/domain_parts.hpp"

#include <memory>

#include "daemon/chats/chat_channels.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/projects/project_events.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/teams/team_channels.hpp"
#include "daemon/update/update_channels.hpp"

namespace velk {

void make_domain_parts(DaemonContext& daemon) {
    auto& parts = daemon.parts;
    parts.project_service = std::make_shared<projects::ProjectServiceSlot>();
    parts.project_roots = std::make_shared<ProjectRoots>();
    parts.project_events = std::make_shared<projects::ProjectEvents>();
    parts.session_channels = std::make_shared<sessions::SessionChannels>();
    parts.task_channels = std::make_shared<tasks::TaskChannels>();
    parts.chat_channels = std::make_shared<chats::ChatChannels>();
    parts.notes_channels = std::make_shared<notes::NotesChannels>();
    parts.update_channels = std::make_shared<update::UpdateChannels>();
    parts.team_channels = std::make_shared<teams::TeamChannels>();
    parts.ssh_events = std::make_shared<ssh::SshEvents>();
}

}  // namespace velk
