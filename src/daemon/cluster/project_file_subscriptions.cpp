#include "daemon/cluster/project_file_subscriptions.hpp"

#include <boost/asio/post.hpp>

#include <map>
#include <mutex>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/cluster_node.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/projects/project_watch.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

// Subscriptions of this node's clients: subscription id to what a notice does.
struct Subscribers {
    std::mutex mutex;
    std::map<Uuid, std::function<void()>> by_id;
};
Subscribers& subscribers() {
    static Subscribers s;
    return s;
}

// Watches this node serves: subscription id to the watcher (its destruction stops it).
struct Served {
    std::mutex mutex;
    std::map<Uuid, std::shared_ptr<projects::DirectoryWatch>> by_id;
    void drop(const Uuid& id) {
        std::shared_ptr<projects::DirectoryWatch> gone;
        std::lock_guard lock(mutex);
        if (auto it = by_id.find(id); it != by_id.end()) {
            gone = std::move(it->second);
            by_id.erase(it);
        }
    }
};

void start_watch(const std::shared_ptr<Served>& served, const std::shared_ptr<ClusterNode>& node, const Uuid& from,
                 const pm::SubscribeProjectFiles& m) {
    auto project = node->state().project(m.project_id);
    if (!project) {
        log::warn(log_target::cluster_bridge, "RemoteSubscribeProjectFiles: project not found",
                  {{"project_id", m.project_id.to_string()}, {"subscriber_id", m.subscriber_id.to_string()}});
        return;
    }
    std::weak_ptr<ClusterNode> weak_node = node;
    std::weak_ptr<Served> weak_served = served;
    const Uuid subscriber = m.subscriber_id;
    auto executor = node->executor();
    auto notify = [weak_node, weak_served, from, subscriber, executor] {
        auto node = weak_node.lock();
        if (node && node->send_to(from, wire::PeerMessage(pm::ProjectFilesChanged{subscriber}))) return;
        // The first notice that cannot be delivered ends the watch (not from inside its own callback).
        asio::post(executor, [weak_served, subscriber] {
            if (auto served = weak_served.lock()) served->drop(subscriber);
        });
    };
    std::shared_ptr<projects::DirectoryWatch> watch;
    try {
        watch = std::make_shared<projects::DirectoryWatch>(executor, project->working_dir, std::move(notify));
    } catch (const std::exception& e) {
        log::warn(log_target::cluster_bridge, "RemoteSubscribeProjectFiles: failed to start watcher",
                  {{"dir", project->working_dir}, {"subscriber_id", subscriber.to_string()}, {"error", e.what()}});
        return;
    }
    std::shared_ptr<projects::DirectoryWatch> replaced;
    std::lock_guard lock(served->mutex);
    replaced = std::exchange(served->by_id[subscriber], std::move(watch));
}

asio::awaitable<void> serve_file_subscription(std::shared_ptr<Served> served, PeerCall call) {
    if (auto node = installed_cluster_node(*call.daemon))
        start_watch(served, node, call.from, *call.message.get_if<pm::SubscribeProjectFiles>());
    co_return;
}

asio::awaitable<void> end_file_subscription(std::shared_ptr<Served> served, PeerCall call) {
    served->drop(call.message.get_if<pm::UnsubscribeProjectFiles>()->subscriber_id);
    co_return;
}

asio::awaitable<void> deliver_files_changed(PeerCall call) {
    std::function<void()> deliver;
    {
        auto& s = subscribers();
        std::lock_guard lock(s.mutex);
        if (auto it = s.by_id.find(call.message.get_if<pm::ProjectFilesChanged>()->subscriber_id); it != s.by_id.end())
            deliver = it->second;
    }
    if (deliver) deliver();
    co_return;
}

}  // namespace

void register_project_file_servers(PeerServers& servers) {
    using K = wire::PeerMessage::Kind;
    // The watches this node serves live with the table, as long as the daemon.
    auto served = std::make_shared<Served>();
    servers.add(K::SubscribeProjectFiles, "cluster",
                [served](PeerCall call) { return serve_file_subscription(served, std::move(call)); });
    servers.add(K::UnsubscribeProjectFiles, "cluster",
                [served](PeerCall call) { return end_file_subscription(served, std::move(call)); });
    servers.add(K::ProjectFilesChanged, "cluster", deliver_files_changed);
}

std::optional<std::function<void()>> subscribe_remote_project_files(const std::shared_ptr<ClusterNode>& node,
                                                                    const Uuid& owner, const Uuid& project_id,
                                                                    std::function<void()> on_change) {
    const Uuid subscriber = Uuid::new_v4();
    {
        auto& s = subscribers();
        std::lock_guard lock(s.mutex);
        s.by_id[subscriber] = std::move(on_change);
    }
    const auto forget = [subscriber] {
        auto& s = subscribers();
        std::lock_guard lock(s.mutex);
        s.by_id.erase(subscriber);
    };
    if (!node->send_to(owner, wire::PeerMessage(pm::SubscribeProjectFiles{subscriber, project_id}))) {
        forget();
        log::warn(log_target::cluster_bridge, "WatchProjectFiles: subscription failed",
                  {{"project_id", project_id.to_string()}, {"error", "peer not connected: " + owner.to_string()}});
        return std::nullopt;
    }
    std::weak_ptr<ClusterNode> weak_node = node;
    return [weak_node, owner, subscriber, forget] {
        forget();
        if (auto node = weak_node.lock()) node->send_to(owner, wire::PeerMessage(pm::UnsubscribeProjectFiles{subscriber}));
    };
}

}  // namespace velk::cluster
