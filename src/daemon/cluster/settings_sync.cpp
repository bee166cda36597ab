#include "daemon/cluster/settings_sync.hpp"

#include <algorithm>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/member_introductions.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/random.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

std::string port_of(const std::string& address) {
    if (address.starts_with("tunnel:")) return {};
    auto colon = address.rfind(':');
    auto bracket = address.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return {};
    return address.substr(colon + 1);
}

bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// An address is this node's when its host is one this node advertises, when it is this node's
// own peer port on the loopback host (members that share one machine have no host of their own),
// or when it is the address its peer server listens on.
struct OwnAddresses {
    std::set<std::string> hosts;
    std::uint16_t peer_port = 0;
    std::string listening;
    bool contains(const std::string& address) const {
        const std::string host = address_host(address);
        if (hosts.contains(host) || address == listening) return true;
        return peer_port != 0 && is_loopback_host(host) && port_of(address) == std::to_string(peer_port);
    }
};

OwnAddresses own_addresses(const DaemonConfig& config) {
    OwnAddresses own;
    if (!config.cluster) return own;
    for (const auto& a : config.cluster->advertise_addresses) own.hosts.insert(address_host(a));
    own.peer_port = config.cluster->peer_port;
    // A member that advertises nothing and is told of the address it is bound to would dial itself.
    if (const auto& bind = config.bind; !bind.empty() && bind != "0.0.0.0" && bind != "::")
        own.listening =
            (bind.find(':') == std::string::npos ? bind : "[" + bind + "]") + ":" + std::to_string(own.peer_port);
    return own;
}

void push_unique(std::vector<std::string>& list, const std::string& address) {
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

// An address listed without its member and then in the member's entry takes the member's id:
// without it every sync woke the loop of every address to dial at once, linked member or not.
void push_unique(std::vector<MemberAddress>& list, const std::string& address, const std::optional<Uuid>& node_id) {
    auto same = std::find_if(list.begin(), list.end(), [&](const MemberAddress& m) { return m.addr == address; });
    if (same == list.end())
        list.push_back({address, node_id});
    else if (!same->node_id)
        same->node_id = node_id;
}

// A member is recorded by its node id: an address named without its member is dialled, never
// recorded (a member that answers there is recorded once linked).
void merge_entries(std::vector<PeerEntry>& entries, const std::vector<wire::PeerEntry>& incoming, const Uuid& own_id,
                   const OwnAddresses& own) {
    for (const auto& in : incoming) {
        if (!in.node_id || *in.node_id == own_id) continue;
        std::vector<std::string> addresses;
        for (const auto& a : in.addresses)
            if (!own.contains(a)) addresses.push_back(a);
        if (addresses.empty()) continue;
        // A host belongs to one member: the others lose their addresses on it.
        for (const auto& a : addresses) {
            const std::string member = address_member(a);
            for (auto& e : entries) {
                if (e.node_id == in.node_id) continue;
                std::erase_if(e.addresses, [&](const std::string& x) { return address_member(x) == member; });
            }
        }
        PeerEntry* target = nullptr;
        for (auto& e : entries)
            if (e.node_id == in.node_id) target = &e;
        if (!target) {
            entries.push_back(PeerEntry{in.node_id, in.name, addresses});
            continue;
        }
        if (in.name && target->name != in.name) target->name = in.name;
        for (const auto& a : addresses) push_unique(target->addresses, a);
    }
    std::erase_if(entries, [](const PeerEntry& e) { return !e.node_id && e.addresses.empty(); });
}

// Saves what `sync` changes of this node's settings; false when the save failed.
asio::awaitable<bool> apply_cluster_config_sync(std::shared_ptr<const ClusterNeeds> state,
                                                std::shared_ptr<ClusterNode> node,
                                                std::vector<PeerServers::SettingsPart> parts, Uuid from,
                                                pm::SyncClusterConfig sync) {
    log::info(log_target::cluster_bridge, "cluster bridge: applying synced cluster config",
              {{"peer_count", sync.peers.size()}});
    // An address this node dials to reach the sender stays in the list even when the sender does
    // not name its own address (it names one only when it advertises one).
    std::vector<std::string> sender_addresses = node->dialled_addresses_of(from);
    struct Outcome {
        std::string error;
        ConfigSyncResult result;
        std::vector<PeerServers::AfterSave> after_save;
    };
    auto job = [state, own_id = node->node_id(), parts = std::move(parts), from, sync = std::move(sync),
                sender_addresses]() -> Outcome {
        Outcome out;
        std::lock_guard lock(state->config->file_mutex());
        const auto current = state->config->get();
        DaemonConfig next = *current;
        out.result = merge_cluster_config_sync(next, own_id, sync);
        for (const auto& part : parts)
            if (auto after = part(next, own_id, sync)) out.after_save.push_back(std::move(after));
        if (next.cluster) {
            const auto own = own_addresses(next);
            for (const auto& a : sender_addresses)
                if (!own.contains(a)) push_unique(out.result.dial, a, from);
        }
        // A forming cluster sends each member the same settings over and over; a file written
        // again for each was most of what its members did meanwhile.
        if (next == *current) return out;
        // Saved before it is installed: a failed save keeps the old key, peers and secrets.
        try {
            state->config->save(next);
        } catch (const std::exception& e) {
            out.error = e.what();
            return out;
        }
        state->config->update([&](DaemonConfig& c) { c = next; });
        return out;
    };
    Outcome outcome = co_await run_blocking(std::move(job));
    if (!outcome.error.empty()) {
        log::warn(log_target::cluster_bridge, "failed to save config after cluster sync", {{"error", outcome.error}});
        co_return false;
    }
    log::info(log_target::cluster_bridge, "cluster config synced from peer - applying peer list live",
              {{"new_peers", outcome.result.dial.size()}});
    for (const auto& member : outcome.result.dial)
        if (!node->is_peer_address_connected(member.addr)) node->dial_told_member(member.addr, member.node_id);
    for (const auto& after : outcome.after_save) co_await after();
    if (outcome.result.restart) {
        log::info(log_target::cluster_bridge, "cluster bridge: restarting daemon to apply synced tunnel state");
        co_await restart_after(state->stop, state->tasks, std::chrono::milliseconds(800));
    }
    co_return true;
}

// The adoptions and removals `from` told that this node had not heard of, carried out (a removed
// member is forgotten before anything else of the sync is taken, so that it hears nothing new).
// Whether there were any.
asio::awaitable<bool> take_member_changes(std::shared_ptr<ClusterNode> node, NodeHooks::MemberChange carry_out,
                                          Uuid from, std::map<Uuid, wire::MemberChange> told) {
    auto taken = node->member_changes().take(from, told, node->node_id());
    if (taken.empty()) co_return false;
    node->keep_member_changes();
    for (auto& change : taken)
        if (carry_out) co_await carry_out(node, change.member, std::move(change.change));
    co_return true;
}

// This node's settings as they stand, to `to` alone or to every peer but `except`.
void tell_settings(const ClusterNeeds& state, const std::shared_ptr<ClusterNode>& node, const std::optional<Uuid>& to,
                   const std::optional<Uuid>& except) {
    auto config = state.config->get();
    if (!config->cluster) return;
    auto sync = build_cluster_settings(*config->cluster, config->cluster->peers, *config, node->members_word());
    if (to)
        node->send_to(*to, sync);
    else
        node->broadcast(sync, except);
}

asio::awaitable<void> take_cluster_config_sync(const PeerServers* table, NodeHooks::MemberChange carry_out,
                                               ClusterNeeds needs,
                                               PeerCallOf<wire::PeerMessage::Kind::SyncClusterConfig> call) {
    auto state = std::make_shared<const ClusterNeeds>(std::move(needs));
    auto node = installed_cluster_node(state->cluster);
    if (!node) co_return;
    pm::SyncClusterConfig sync = std::move(call.payload);
    note_members_named(*state->introductions, call.from, sync);
    // The certificate it serves, in its own words over its own link: a renewal it announces.
    node->trust().told_own(call.from, sync.member_certificates);
    const bool news = co_await take_member_changes(node, carry_out, call.from, std::move(sync.member_changes));
    // A token the cluster replaced since says the sender is behind: it changes nothing here, and
    // the sender is told what holds now.
    const bool behind = !sync.cluster_token.empty() && node->token_retired(sync.cluster_token);
    if (behind) sync.cluster_token.clear();
    const std::string token = sync.cluster_token;
    const bool new_token = !token.empty() && token != node->cluster_token();
    const bool saved =
        co_await apply_cluster_config_sync(state, node, table->settings_parts(), call.from, std::move(sync));
    if (saved && new_token) node->set_cluster_token(token);
    if (behind) tell_settings(*state, node, call.from, std::nullopt);
    // What this node learnt goes on to the others, once: a member linked to this one alone hears too.
    if ((saved && new_token) || news) tell_settings(*state, node, std::nullopt, call.from);
}

}  // namespace

void merge_peer_entries(std::vector<PeerEntry>& entries, const std::vector<wire::PeerEntry>& incoming,
                        const Uuid& own_node_id, const std::set<std::string>& own_hosts) {
    OwnAddresses own;
    own.hosts = own_hosts;
    merge_entries(entries, incoming, own_node_id, own);
}

ConfigSyncResult merge_cluster_config_sync(DaemonConfig& config, const Uuid& own_node_id,
                                           const pm::SyncClusterConfig& sync) {
    ConfigSyncResult result;
    if (sync.tunnel_enabled && sync.tunnel_enabled_updated_at) {
        if (!config.tunnel) config.tunnel = TunnelSection{};
        auto& t = *config.tunnel;
        const std::int64_t local = t.enabled_updated_at.value_or(std::numeric_limits<std::int64_t>::min());
        if (*sync.tunnel_enabled_updated_at > local) {
            const bool was = t.enabled;
            t.enabled = *sync.tunnel_enabled;
            t.enabled_updated_at = *sync.tunnel_enabled_updated_at;
            if (t.enabled && !t.secret_key) {
                tunnel::TunnelSecretKey key{};
                fill_random(key);
                t.secret_key = tunnel::encode_tunnel_secret_key(key);
            }
            if (was != t.enabled) {
                log::info(log_target::cluster_bridge, "adopting newer cluster tunnel state - will restart",
                          {{"want", t.enabled}, {"incoming_ts", *sync.tunnel_enabled_updated_at}, {"local_ts", local}});
                result.restart = true;
            }
        }
    }
    if (!config.cluster) {
        log::warn(log_target::cluster_bridge,
                  "ConfigSyncReceived but cluster section is absent in config - ignoring sync");
        return result;
    }
    const auto own = own_addresses(config);
    auto& section = *config.cluster;
    if (!sync.peer_nodes.empty()) merge_entries(section.peer_nodes, sync.peer_nodes, own_node_id, own);
    if (!sync.cluster_token.empty()) section.cluster_token = sync.cluster_token;
    // The peer list is the operator's own: what a sender lists is dialled, and the members found
    // there are recorded by their entries once linked. Each sender lists its own peers, and a list
    // taken over from each in turn lost the operator's lines (a forming cluster of a hundred also
    // wrote config.toml again for nearly every one of its thousands of syncs).
    for (const auto& a : section.peers) push_unique(result.dial, a, std::nullopt);
    for (const auto& a : sync.peers)
        if (!own.contains(a)) push_unique(result.dial, a, std::nullopt);
    for (const auto& entry : section.peer_nodes)
        for (const auto& a : entry.addresses)
            if (!own.contains(a)) push_unique(result.dial, a, entry.node_id);
    for (const auto& entry : sync.peer_nodes)
        if (!entry.node_id)
            for (const auto& a : entry.addresses)
                if (!own.contains(a)) push_unique(result.dial, a, std::nullopt);
    return result;
}

void register_settings_sync(PeerServers& servers, NeedsOf<ClusterNeeds> needs, NodeHooks::MemberChange member_change) {
    // The domains' parts, registered after this, are read as each sync is served; the table
    // outlives the servers it holds.
    using PeerKind = wire::PeerMessage::Kind;
    servers.of(std::move(needs))
        .add<PeerKind::SyncClusterConfig>([table = &servers, member_change = std::move(member_change)](
                                              ClusterNeeds needs, PeerCallOf<PeerKind::SyncClusterConfig> call) {
            return take_cluster_config_sync(table, member_change, std::move(needs), std::move(call));
        });
}

void send_settings_to_peer(const ClusterNeeds& needs, const std::shared_ptr<ClusterNode>& node, LinkedPeer peer) {
    auto config = needs.config->get();
    if (!config->cluster) return;
    auto parts = std::make_shared<IntroductionParts>(introduction_parts(needs));
    needs.tasks->spawn(node->executor(), introduce_linked_peer(std::move(parts), node, std::move(peer)),
                       TaskScope::Work::request);
}

void announce_renewed_certificate(const std::shared_ptr<ClusterNode>& node, const DaemonConfig& config) {
    if (!node || !config.cluster || !config.tls_cert || !config.tls_key) return;
    if (!node->trust().announce_renewal(*config.tls_cert, *config.tls_key)) return;
    node->broadcast(build_cluster_settings(*config.cluster, config.cluster->peers, config, node->members_word()));
}

IntroductionParts introduction_parts(const ClusterNeeds& needs) {
    return {needs.config, needs.tasks, needs.introductions, needs.config_saves};
}

}  // namespace velk::cluster
