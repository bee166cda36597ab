// What the cluster administration changes on a running node: its token, its links and what it
// holds of its peers' announcements (the addresses it dials: node_dials.cpp).
#include "daemon/cluster/dialler.hpp"
#include "daemon/cluster/node_internal.hpp"
#include "daemon/cluster/relayed_output.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

void ClusterNode::set_cluster_token(std::string token) {
    cluster_token_.store(std::make_shared<const std::string>(std::move(token)));
}

std::string ClusterNode::cluster_token() const { return *cluster_token_.load(); }

bool ClusterNode::is_peer_address_connected(const std::string& addr) const {
    std::lock_guard lock(mutex_);
    for (const auto& [_, link] : links_)
        if (link->addr == addr) return true;
    return false;
}

std::vector<std::string> ClusterNode::dialled_addresses_of(const Uuid& peer) const {
    return dials_->addresses_reaching(peer);
}

void ClusterNode::disconnect_peer(const Uuid& peer) {
    std::shared_ptr<Link> link;
    std::shared_ptr<Link> departed;
    std::vector<std::shared_ptr<Link>> spares;
    {
        std::lock_guard lock(mutex_);
        if (auto it = links_.find(peer); it != links_.end()) {
            link = std::move(it->second);
            links_.erase(it);
            relay_->end_streams_served_to(peer);
            link->retired = true;
        }
        spares = retire_spares(peer);
        if (auto it = departed_.find(peer); it != departed_.end()) {
            departed = std::move(it->second);
            departed_.erase(it);
        }
    }
    for (const auto& spare : spares) spare->close();
    if (!link) return;
    log::info(kTransportTarget, "disconnecting peer", {{"peer", peer.to_string()}});
    link->close();
    peer_disconnected(link);
}

void ClusterNode::mark_removed(const Uuid& peer) {
    std::lock_guard lock(mutex_);
    removed_nodes_.insert(peer);
}

bool ClusterNode::was_removed(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    return removed_nodes_.contains(peer);
}

void ClusterNode::clear_removed() {
    {
        std::lock_guard lock(mutex_);
        removed_nodes_.clear();
    }
    state_->readmit_members();
}

void ClusterNode::broadcast_snapshot() {
    const auto peers = connected_peers();
    log::info(kNodeTarget, "broadcasting full snapshot (anti-entropy)", {{"peers", peers.size()}});
    for (const auto& peer : peers) send_snapshot(peer);
}

void ClusterNode::update_peer_metadata(const Uuid& peer, const std::function<void(wire::NodeMetadata&)>& change) {
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(peer);
        if (it == links_.end()) return;
        change(it->second->metadata);
    }
    host_->membership_changed();
}

void ClusterNode::add_message_hook(MessageHook hook) { message_hooks_.push_back(std::move(hook)); }

}  // namespace velk::cluster
