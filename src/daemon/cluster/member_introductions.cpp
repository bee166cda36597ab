#include "daemon/cluster/member_introductions.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/cluster/state/config_save_soon.hpp"
#include "daemon/cluster/state/peer_identities.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

// How long news of a new member waits for more before the other peers are told of it. A forming
// cluster links dozens of members within a second: told of each on its own, every member took
// the member list a few entries at a time, and wrote config.toml for each.
constexpr auto kNewsGathering = std::chrono::milliseconds(250);

// The other peers hear of the new members gathered meanwhile, all in one list; a peer that has
// named each of them to this node already is not told.
asio::awaitable<void> tell_peers_soon(std::shared_ptr<IntroductionParts> state, std::shared_ptr<ClusterNode> node,
                                      Uuid member) {
    auto& slot = *state->introductions;
    if (slot.add_news(member)) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, kNewsGathering);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const std::vector<Uuid> told = slot.take_news(node->connected_peers());
    auto config = state->config->get();
    if (!config->cluster || told.empty()) co_return;
    const auto sync = build_cluster_settings(*config->cluster, config->cluster->peers, *config, node->members_word());
    for (const auto& peer : told) node->send_to(peer, sync);
}

struct Remembered {
    bool new_member = false;
    bool changed = false;
};

// Records the linked peer among this node's entries in the running configuration; config.toml
// follows (save_config_soon). What its hello told is recorded whether or not its link still
// stands: a member that passed the hello is one, and a record that depended on the link lasting
// until this ran kept some of a run of short links and not others.
Remembered remember_linked_peer(IntroductionParts& state, const ClusterNode& node, const LinkedPeer& peer) {
    Remembered out;
    if (node.was_removed(peer.node_id)) return out;
    std::set<std::string> live;
    for (auto& view : node.peer_views())
        if (view.node_id != peer.node_id && view.dial_addr) live.insert(*view.dial_addr);
    std::lock_guard lock(state.config->file_mutex());
    auto current = state.config->get();
    if (!current->cluster) return out;
    ClusterSection section = *current->cluster;
    out.new_member = !knows_member(section, peer.node_id, peer.dial_addr);
    // Addresses of other live links stay theirs, though they share this peer's host.
    std::set<std::string> kept(section.peers.begin(), section.peers.end());
    kept.insert(live.begin(), live.end());
    if (!record_peer_identity(section, peer.node_id, peer.display_name, peer.dial_addr, peer.tunnel_endpoint_id, kept))
        return out;
    state.config->update([&](DaemonConfig& c) {
        if (c.cluster) c.cluster->peer_nodes = section.peer_nodes;
    });
    out.changed = true;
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

asio::awaitable<void> introduce_linked_peer(std::shared_ptr<IntroductionParts> state, std::shared_ptr<ClusterNode> node,
                                            LinkedPeer linked) {
    const Uuid peer = linked.node_id;
    auto job = [state, node, linked = std::move(linked)] { return remember_linked_peer(*state, *node, linked); };
    const Remembered remembered = co_await run_blocking(std::move(job));
    const auto executor = co_await asio::this_coro::executor;
    if (remembered.changed)
        state->tasks->spawn(executor, save_config_soon(state->config, state->config_saves), TaskScope::Work::request);
    auto config = state->config->get();
    if (!config->cluster) co_return;
    {
        std::set<Uuid> told_of;
        for (const auto& entry : config->cluster->peer_nodes)
            if (entry.node_id && !entry.addresses.empty()) told_of.insert(*entry.node_id);
        state->introductions->told(peer, std::move(told_of));
    }
    node->send_to(peer,
                  build_cluster_settings(*config->cluster, config->cluster->peers, *config, node->members_word()));
    if (!remembered.new_member) co_return;
    log::info(log_target::cluster_bridge, "new member linked - telling the other peers", {{"peer", peer.to_string()}});
    state->tasks->spawn(executor, tell_peers_soon(state, node, peer), TaskScope::Work::request);
}

void note_members_named(IntroductionSlot& introductions, const Uuid& from,
                        const wire::peer_message::SyncClusterConfig& sync) {
    std::set<Uuid> named;
    for (const auto& entry : sync.peer_nodes)
        if (entry.node_id && !entry.addresses.empty()) named.insert(*entry.node_id);
    introductions.named(from, std::move(named));
}

bool IntroductionSlot::add_news(const Uuid& member) {
    std::lock_guard lock(mutex_);
    news_.insert(member);
    return std::exchange(news_waits_, true);
}

std::vector<Uuid> IntroductionSlot::take_news(const std::vector<Uuid>& peers) {
    std::lock_guard lock(mutex_);
    news_waits_ = false;
    std::set<Uuid> news;
    news.swap(news_);
    return peers_to_tell(peers, news, known_);
}

void IntroductionSlot::told(const Uuid& peer, std::set<Uuid> members) {
    std::lock_guard lock(mutex_);
    known_.told_of[peer] = std::move(members);
}

void IntroductionSlot::named(const Uuid& by, std::set<Uuid> members) {
    std::lock_guard lock(mutex_);
    known_.named_by[by] = std::move(members);
}

std::vector<Uuid> peers_to_tell(const std::vector<Uuid>& peers, const std::set<Uuid>& news, const MembersKnown& known) {
    auto in = [](const std::map<Uuid, std::set<Uuid>>& sets, const Uuid& whose, const Uuid& member) {
        auto it = sets.find(whose);
        return it != sets.end() && it->second.contains(member);
    };
    std::vector<Uuid> out;
    for (const auto& peer : peers) {
        const bool links_without = std::all_of(news.begin(), news.end(), [&](const Uuid& m) {
            return m == peer || in(known.named_by, peer, m) || in(known.told_of, peer, m) ||
                   in(known.named_by, m, peer) || in(known.told_of, m, peer);
        });
        if (!links_without) out.push_back(peer);
    }
    return out;
}

}  // namespace velk::cluster
