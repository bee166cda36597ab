#pragma once
// Project-file watches across nodes: a client's node subscribes at the project's owner, which
// watches the directory and sends a bare notice after each burst of changes.
#include <functional>
#include <memory>
#include <optional>

#include "daemon/projects/project_needs.hpp"
#include "util/uuid.hpp"

namespace velk {
class ClusterLink;
class PeerServers;
}  // namespace velk

namespace velk::projects {

// Serves subscriptions of peers and delivers the notices of this node's own subscriptions.
void register_project_file_servers(PeerServers& servers, NeedsOf<ProjectNeeds> needs);

// Asks `owner` to watch `project_id`; `on_change` runs once per notice. Yields what ends the
// subscription, or nothing when the owner could not be asked (logged).
std::optional<std::function<void()>> subscribe_remote_project_files(const std::shared_ptr<ClusterLink>& cluster,
                                                                    const Uuid& owner, const Uuid& project_id,
                                                                    std::function<void()> on_change);

}  // namespace velk::projects
