/*
 * Carries project-file change notices between nodes, serving both ends of a subscription. The
 * subscribing end files a callback under a fresh id and sends that id to the owner, which starts a
 * directory watch and sends the same id back after a change; the id then finds the callback again.
 * Each end keeps a mutex-guarded table keyed by that id: watches at the owner, callbacks at the
 * subscriber. A watch ends on an unsubscribe message, on a notice that cannot be delivered, or
 * when a new one is stored under its id.
 */
#include "daemon/projects/project_file_subscriptions.hpp"

#include <boost/asio/post.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/projects/project_watch.hpp"
#include "daemon/projects/replicated_project.hpp"
#include "wire/project.hpp"

namespace velk::projects {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
using PeerKind = wire::PeerMessage::Kind;

namespace {

// Watches this node serves: subscription id to the watcher (its destruction stops it).
struct Served {
    // Guards `by_id`, which the message handlers and the drop posted from a watch callback all
    // change.
    std::mutex mutex;
    std::map<Uuid, std::shared_ptr<DirectoryWatch>> by_id;
    void drop(const Uuid& id) {
        // Declared before the lock so that it is destroyed after the lock is released: the
        // watcher's destructor never runs under the mutex. An unknown id leaves it null and
        // changes nothing, so a second drop is harmless.
        std::shared_ptr<DirectoryWatch> gone;
        std::lock_guard lock(mutex);
        if (auto it = by_id.find(id); it != by_id.end()) {
            gone = std::move(it->second);
            by_id.erase(it);
        }
    }
};

// Failures here are logged and end the call without a reply or a change to the table. The watch is
// built before the mutex is taken, which keeps the lock down to the swap at the end.
void start_watch(const std::shared_ptr<Served>& served, const ClusterLink& cluster,
                 const std::shared_ptr<ProjectRoots>& roots, const PeerCallOf<PeerKind::SubscribeProjectFiles>& call) {
    const auto& m = call.payload;
    auto project = replicated_project(cluster, m.project_id);
    if (!project) {
        log::warn(log_target::cluster_bridge, "RemoteSubscribeProjectFiles: project not found",
                  {{"project_id", m.project_id.to_string()}, {"subscriber_id", m.subscriber_id.to_string()}});
        return;
    }
    // Weak because the table owns the watch and the watch owns `notify`; a shared pointer here
    // would close a cycle and keep both alive.
    std::weak_ptr<Served> weak_served = served;
    const Uuid subscriber = m.subscriber_id;
    auto executor = call.executor;
    // Captures by value, since the watch calls this long after `call` is gone.
    auto notify = [answer = call.answer, weak_served, subscriber, executor] {
        if (answer(pm::ProjectFilesChanged{subscriber})) return;
        // The first notice that cannot be delivered ends the watch (not from inside its own callback).
        asio::post(executor, [weak_served, subscriber] {
            // When the table is already gone its watches went with it, so there is nothing left to
            // drop.
            if (auto served = weak_served.lock()) served->drop(subscriber);
        });
    };
    std::shared_ptr<DirectoryWatch> watch;
    try {
        watch = std::make_shared<DirectoryWatch>(executor, project->working_dir, std::move(notify), kWatchDebounce,
                                                 folder_check(roots, m.project_id, project->working_dir));
    } catch (const std::exception& e) {
        log::warn(log_target::cluster_bridge, "RemoteSubscribeProjectFiles: failed to start watcher",
                  {{"dir", project->working_dir}, {"subscriber_id", subscriber.to_string()}, {"error", e.what()}});
        return;
    }
    // Outlives the lock below, as in `drop`, so a replaced watch stops outside the mutex. For a
    // new id `by_id[subscriber]` first creates a null entry and `replaced` ends up null.
    std::shared_ptr<DirectoryWatch> replaced;
    std::lock_guard lock(served->mutex);
    replaced = std::exchange(served->by_id[subscriber], std::move(watch));
}

// A node that runs without a daemon holds no projects to watch.
asio::awaitable<void> serve_file_subscription(std::shared_ptr<Served> served, ProjectNeeds needs,
                                              PeerCallOf<PeerKind::SubscribeProjectFiles> call) {
    if (needs.cluster) start_watch(served, *needs.cluster, needs.project_roots, call);
    co_return;
}

asio::awaitable<void> end_file_subscription(std::shared_ptr<Served> served,
                                            PeerCallOf<PeerKind::UnsubscribeProjectFiles> call) {
    served->drop(call.payload.subscriber_id);
    co_return;
}

asio::awaitable<void> deliver_files_changed(std::shared_ptr<ProjectFileSubscribers> subscribers,
                                            PeerCallOf<PeerKind::ProjectFilesChanged> call) {
    // An id already removed yields an empty function, so a late notice is ignored.
    if (auto deliver = subscribers->find(call.payload.subscriber_id)) deliver();
    co_return;
}

}  // namespace

void ProjectFileSubscribers::add(const Uuid& subscriber, std::function<void()> on_change) {
    std::lock_guard lock(mutex_);
    by_id_[subscriber] = std::move(on_change);
}

void ProjectFileSubscribers::remove(const Uuid& subscriber) {
    std::lock_guard lock(mutex_);
    by_id_.erase(subscriber);
}

// Hands out a copy so that the callback runs without the mutex and may itself call `add` or
// `remove`. A copy taken just before `remove` can still run after it.
std::function<void()> ProjectFileSubscribers::find(const Uuid& subscriber) const {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(subscriber);
    return it == by_id_.end() ? std::function<void()>{} : it->second;
}

void register_project_file_servers(PeerServers& servers, NeedsOf<ProjectNeeds> needs,
                                   std::shared_ptr<ProjectFileSubscribers> subscribers) {
    // The watches this node serves live with the table, as long as the daemon.
    auto served = std::make_shared<Served>();
    auto projects = servers.of(std::move(needs));
    projects.add<PeerKind::SubscribeProjectFiles>(
        [served](ProjectNeeds needs, PeerCallOf<PeerKind::SubscribeProjectFiles> call) {
            return serve_file_subscription(served, std::move(needs), std::move(call));
        });
    projects.add<PeerKind::UnsubscribeProjectFiles>([served](PeerCallOf<PeerKind::UnsubscribeProjectFiles> call) {
        return end_file_subscription(served, std::move(call));
    });
    projects.add<PeerKind::ProjectFilesChanged>(
        [subscribers = std::move(subscribers)](PeerCallOf<PeerKind::ProjectFilesChanged> call) {
            return deliver_files_changed(subscribers, std::move(call));
        });
}

std::optional<std::function<void()>> subscribe_remote_project_files(
    const std::shared_ptr<ClusterLink>& cluster, const std::shared_ptr<ProjectFileSubscribers>& subscribers,
    const Uuid& owner, const Uuid& project_id, std::function<void()> on_change) {
    const Uuid subscriber = Uuid::new_v4();
    // Filed before the request is sent, so that a notice arriving at once already finds its
    // callback; a failed send takes it out again.
    subscribers->add(subscriber, std::move(on_change));
    const auto forget = [subscribers, subscriber] { subscribers->remove(subscriber); };
    if (!cluster->send<PeerKind::SubscribeProjectFiles>(owner, {subscriber, project_id})) {
        forget();
        log::warn(log_target::cluster_bridge, "WatchProjectFiles: subscription failed",
                  {{"project_id", project_id.to_string()}, {"error", "peer not connected: " + owner.to_string()}});
        return std::nullopt;
    }
    // The returned function may be kept for long and must not extend the life of the cluster link.
    std::weak_ptr<ClusterLink> weak_cluster = cluster;
    return [weak_cluster, owner, subscriber, forget] {
        // Local removal comes first and needs no connection, so notices stop being delivered even
        // if the owner cannot be told. Calling this twice does no harm: both tables ignore an
        // unknown id.
        forget();
        if (auto cluster = weak_cluster.lock()) cluster->send<PeerKind::UnsubscribeProjectFiles>(owner, {subscriber});
    };
}

}  // namespace velk::projects
