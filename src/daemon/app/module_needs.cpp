#include "daemon/app/module_needs.hpp"

#include "daemon/chats/chat_channels.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/tasks/task_channels.hpp"

namespace velk {

chats::ChatNeeds chat_needs(const DaemonContext& daemon) {
    required_part(daemon.parts.chat_channels, "chat channels");
    required_part(daemon.parts.chat_apply_queue, "chat apply queue");
    required_part(daemon.parts.project_service, "project service slot");
    return {daemon.config,
            daemon.database,
            daemon.cluster,
            daemon.session_manager,
            daemon.agent_reach,
            daemon.parts.chat_channels,
            daemon.parts.chat_apply_queue,
            daemon.parts.project_service};
}

notes::NotesNeeds notes_needs(const DaemonContext& daemon) {
    required_part(daemon.parts.notes_channels, "notes channels");
    return {daemon.config, daemon.tasks, daemon.parts.notes_channels, daemon.cluster};
}

tasks::TaskNeeds task_needs(const DaemonContext& daemon) {
    required_part(daemon.parts.task_channels, "task channels");
    return {daemon.config,          daemon.database, daemon.cluster,
            daemon.session_manager, daemon.tasks,    daemon.parts.task_channels};
}

}  // namespace velk
