#pragma once
// The project file and watch requests as this node serves them (the router sends a request
// about another node's project there): file work on the blocking pool. Each returns the
// replies for the client.
#include <memory>

#include "daemon/projects/project_needs.hpp"

namespace velk::rpc {
class HandlerTable;
}

namespace velk::projects {

class ProjectFileSubscribers;
class ProjectRegistry;

// ListProjectFiles, the three reads, WriteProjectFile and the six entry operations, one handler
// each, in the project's folder held to the owner it was recorded with.
void register_project_file_handlers(rpc::HandlerTable& table, const std::shared_ptr<ProjectRegistry>& registry,
                                    NeedsOf<ProjectNeeds> needs);

// WatchProjectFiles and UnwatchProjectFiles: no reply; while a watch stands the connection gets
// ProjectFilesChanged after each burst of changes (through `subscribers` for another node's
// project).
void register_project_watch_handlers(rpc::HandlerTable& table, const std::shared_ptr<ProjectRegistry>& registry,
                                     const std::shared_ptr<ProjectFileSubscribers>& subscribers,
                                     NeedsOf<ProjectNeeds> needs);

}  // namespace velk::projects
