#pragma once
// The projects' view of the replicated state, read through the link's one read of a record.

#include <optional>

#include "util/uuid.hpp"
#include "wire/project.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::projects {

// The project as the replicated state holds it now; nothing when it holds none, and always
// nothing outside a cluster.
std::optional<wire::Project> replicated_project(const ClusterLink& cluster, const Uuid& id);

}  // namespace velk::projects
