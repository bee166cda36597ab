#include "daemon/app/module_needs.hpp"

#include "daemon/core/daemon_context.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/tasks/task_channels.hpp"

namespace velk {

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
