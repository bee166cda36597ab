#pragma once
// Projects in the replicated state: a peer's change, this node's projects seeded at start, and a
// peer's snapshot (every project it holds followed, stale local rows removed).
#include <functional>
#include <memory>

#include "daemon/projects/project_needs.hpp"

namespace velk {
class ReplicatedRecords;
}

namespace velk::projects {

class ProjectService;

// `service` is null until the module started.
void register_project_replication(ReplicatedRecords& records, std::function<std::shared_ptr<ProjectService>()> service,
                                  NeedsOf<ProjectNeeds> needs);

}  // namespace velk::projects
