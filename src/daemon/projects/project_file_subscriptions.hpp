#pragma once
// Project-file watches across nodes: a client's node subscribes at the project's owner, which
// watches the directory and sends a bare notice after each burst of changes.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/projects/project_needs.hpp"
#include "util/uuid.hpp"

namespace velk {
class ClusterLink;
class PeerServers;
}  // namespace velk

namespace velk::projects {

// The subscriptions this node's clients hold at other nodes: what each one's notice does.
class ProjectFileSubscribers {
public:
    void add(const Uuid& subscriber, std::function<void()> on_change);
    void remove(const Uuid& subscriber);
    // What a notice for `subscriber` does; empty when it is no longer subscribed.
    std::function<void()> find(const Uuid& subscriber) const;

private:
    mutable std::mutex mutex_;
    std::map<Uuid, std::function<void()>> by_id_;
};

// Serves subscriptions of peers and delivers the notices of this node's own subscriptions.
void register_project_file_servers(PeerServers& servers, NeedsOf<ProjectNeeds> needs,
                                   std::shared_ptr<ProjectFileSubscribers> subscribers);

// Asks `owner` to watch `project_id`; `on_change` runs once per notice. Yields what ends the
// subscription, or nothing when the owner could not be asked (logged).
std::optional<std::function<void()>> subscribe_remote_project_files(
    const std::shared_ptr<ClusterLink>& cluster, const std::shared_ptr<ProjectFileSubscribers>& subscribers,
    const Uuid& owner, const Uuid& project_id, std::function<void()> on_change);

}  // namespace velk::projects
