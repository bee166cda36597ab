#include "daemon/cluster/member_introductions.hpp"

#include <algorithm>
#include <set>

#include "daemon/cluster/cluster_settings.hpp"
#include "daemon/cluster/peer_identities.hpp"
#include "daemon/cluster/cluster_node.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

struct Remembered {
    bool new_member = false;
    std::string save_error;
};

// Records the linked peer among this node's entries, in the running configuration and in
// config.toml.
Remembered remember_linked_peer(DaemonContext& state, const ClusterNode& node, const Uuid& peer) {
    Remembered out;
    std::optional<PeerView> linked;
    std::set<std::string> live;
    for (auto& view : node.peer_views()) {
        if (view.node_id == peer) linked = view;
        else if (view.dial_addr) live.insert(*view.dial_addr);
    }
    if (!linked) return out;
    std::lock_guard lock(state.config->file_mutex());
    auto current = state.config->get();
    if (!current->cluster) return out;
    ClusterSection section = *current->cluster;
    const std::string dial = linked->dial_addr.value_or("");
    out.new_member = !knows_member(section, peer, dial);
    // Addresses of other live links stay theirs, though they share this peer's host.
    std::set<std::string> kept(section.peers.begin(), section.peers.end());
    kept.insert(live.begin(), live.end());
    if (!record_peer_identity(section, peer, linked->metadata.display_name, dial,
                                     linked->metadata.tunnel_endpoint_id, kept))
        return out;
    auto next = state.config->update([&](DaemonConfig& c) {
        if (c.cluster) c.cluster->peer_nodes = section.peer_nodes;
    });
    try {
        save_config(*next);
    } catch (const std::exception& e) {
        out.save_error = e.what();
    }
    return out;
}

}  // namespace

bool knows_member(const ClusterSection& section, const Uuid& node_id, const std::string& address) {
    const std::string member = address_member(address);
    auto here = [&](const std::string& a) { return !address.empty() && address_member(a) == member; };
    if (std::any_of(section.peers.begin(), section.peers.end(), here)) return true;
    return std::any_of(section.peer_nodes.begin(), section.peer_nodes.end(), [&](const PeerEntry& e) {
        return e.node_id == node_id || std::any_of(e.addresses.begin(), e.addresses.end(), here);
    });
}

asio::awaitable<void> introduce_linked_peer(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node,
                                            Uuid peer) {
    auto job = [state, node, peer] { return remember_linked_peer(*state, *node, peer); };
    const Remembered remembered = co_await run_blocking(std::move(job));
    if (!remembered.save_error.empty())
        log::warn(log_target::cluster_bridge, "failed to persist peer identities", {{"error", remembered.save_error}});
    auto config = state->config->get();
    if (!config->cluster) co_return;
    const auto sync = build_cluster_settings(*config->cluster, config->cluster->peers, *config);
    node->send_to(peer, sync);
    if (!remembered.new_member) co_return;
    log::info(log_target::cluster_bridge, "new member linked - telling the other peers", {{"peer", peer.to_string()}});
    for (const auto& other : node->connected_peers())
        if (other != peer) node->send_to(other, sync);
}

}  // namespace velk::cluster
