/*
 * Answers four client requests: the cluster's status, its configuration, a change to that
 * configuration, and the settings an adopter sends. Each handler looks up the running node and
 * prefers what it knows over the saved configuration; a change needs a running node, while an
 * adoption works without one. The two writing handlers save first, through a lambda that edits the
 * configuration and copies out what later steps need, and touch the running node only after the
 * save succeeded. A status request may write too: it records the identities of live peers and has
 * them saved by a spawned task.
 */
#include "daemon/cluster/admin/cluster_config_handlers.hpp"

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/node_settings.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/cluster/state/config_save_soon.hpp"
#include "daemon/cluster/state/member_changes.hpp"
#include "daemon/cluster/state/peer_identities.hpp"
#include "daemon/cluster/state/removal_mark_store.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cli_version.hpp"
#include "daemon/core/executable_facts.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/update/artifact_store.hpp"
#include "daemon/update/cli_install.hpp"
#include "platform/os_users.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/error.hpp"
#include "util/random.hpp"
#include "util/version.hpp"
#include <algorithm>
#include <map>
#include <set>

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

// What this node tells about itself, beside what the node's links know.
void fill_own_fields(AdminNeeds& state, wire::ClusterInfo& info) {
    // These assignments replace whatever the caller already put in the same fields, so this must
    // run after info has been assigned as a whole, as cluster_status does.
    auto own = own_node_metadata(state.own, std::nullopt);
    info.display_name = std::move(own.display_name);
    info.default_pty_shell = std::move(own.default_pty_shell);
    info.default_session_user = std::move(own.default_session_user);
    info.commands = std::move(own.commands);
    info.daemon_hash = std::move(own.daemon_hash);
    info.build_date = std::move(own.build_date);
    info.cli_version = std::move(own.cli_version);
    info.tls_enabled = own.tls_enabled;
    info.tunnel_endpoint_id = std::move(own.tunnel_endpoint_id);
    info.tunnel_relay_url = std::move(own.tunnel_relay_url);
    info.client_artifact_count = own.client_artifact_count;
    info.daemon_platforms = std::move(own.daemon_platforms);
}

// A cold cache is filled here rather than left to the background loop, so the first status of
// a clustered node already names its tool; a probe that finds nothing leaves the cache empty.
asio::awaitable<std::optional<std::string>> probed_cli_version(std::shared_ptr<AdminNeeds> state) {
    std::optional<std::string> found;
    try {
        auto probe = [] { return update::probe_cli_version(); };
        found = co_await run_blocking(std::move(probe));
    } catch (const std::exception& e) {
        // A failed probe is only logged: found stays empty and the status is still answered,
        // without the tool's version.
        log::debug(kAdminTarget, "cli version probe failed", {{"error", e.what()}});
    }
    if (found) state->own.cli_version->set(found);
    co_return found;
}

// For the entries a and b this gives ["a", "b"], and for an empty list []. It serves the log line
// of init_cluster.
std::string debug_list(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", \"" : "\"") + list[i] + "\"";
    return out + "]";
}

// An address that already has a link is skipped, so the whole peer list can be passed again after
// each settings change.
void spawn_missing_links(ClusterNode& node, const std::vector<std::string>& peers) {
    for (const auto& addr : peers)
        if (!node.is_peer_address_connected(addr)) node.add_peer_address(addr);
}

// What an adopter told of the members' certificates, taken by the running node or, on a daemon
// that runs none yet, kept for the node of its next start. Joining another cluster, what this node
// knew of its last one goes: its removals (it may have been removed from the very cluster that
// takes it back now) and the certificates it trusted.
asio::awaitable<void> take_adoption(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                    MemberCertificates told, bool new_cluster, std::optional<Uuid> own) {
    if (node) {
        // The node takes the certificates before told is moved into the closure below; the other
        // way round it would be given an emptied map.
        node->trust().take_adoption(told, new_cluster);
        if (new_cluster) {
            node->clear_removed();
            node->member_changes().clear();
            node->keep_member_changes();
        }
    }
    // What is kept is stored under this node's id, so without a database or an id nothing is
    // written. A running node has already been updated above.
    if (!state->database || !own) co_return;
    // The closure owns all it needs, the database included, and carries the node only as a flag,
    // so the blocking work never touches the node itself.
    auto keep = [db = state->database, told = std::move(told), new_cluster, own = *own, running = node != nullptr] {
        try {
            // Stored here only for the next start: a running node was handed the same certificates
            // through trust() above. The removals below are cleared in the database in both cases.
            if (!running) take_adoption_certificates(*db, told, new_cluster, own);
            if (new_cluster) {
                db_clear_removed_members(*db);
                db_save_member_changes(*db, {});
            }
        } catch (const std::exception& e) {
            // The configuration is already saved by now, so a database error is logged instead of
            // failing the adoption.
            log::warn(kAdminTarget, "init_cluster: failed to keep what the adopter told", {{"error", e.what()}});
        }
    };
    co_await run_blocking(std::move(keep));
}

// Remembers who the live peers are, and lists the remembered peers that have no live link.
void add_remembered_peers(const std::shared_ptr<AdminNeeds>& state, ClusterNode& node, wire::ClusterInfo& info) {
    // Each live peer is remembered where it may be dialled, which its link's label need not be.
    std::map<Uuid, std::string> dial;
    // Gathered for all live peers before any is recorded, so that recording one peer already takes
    // the addresses of the others into account.
    std::set<std::string> live_addresses;
    for (const auto& view : node.peer_views())
        if (view.dial_addr) {
            dial[view.node_id] = *view.dial_addr;
            live_addresses.insert(*view.dial_addr);
        }
    // Runs up to twice, on a copy and then on the shared configuration, so it works only on the
    // section it is given and rebuilds kept from that section's own peers.
    auto record_all = [&](ClusterSection& section) {
        std::set<std::string> kept(section.peers.begin(), section.peers.end());
        kept.insert(live_addresses.begin(), live_addresses.end());
        bool changed = false;
        for (const auto& peer : info.peers) {
            // A peer whose link closed meanwhile (a removal) is not remembered again.
            if (!node.is_connected(peer.id) || node.was_removed(peer.id)) continue;
            // A peer with no known dial address is still recorded, with an empty address.
            const auto it = dial.find(peer.id);
            const std::string address = it == dial.end() ? std::string() : it->second;
            // The peer's own address is taken out for its own call and put back afterwards. With A
            // and B in kept, the peer at A is recorded against B alone, and the next one sees A
            // again.
            kept.erase(address);
            // The call stands before changed in the condition on purpose: with the operands
            // swapped, the short circuit would skip recording every peer after the first change.
            changed =
                record_peer_identity(section, peer.id, peer.display_name, address, peer.tunnel_endpoint_id, kept) ||
                changed;
            if (!address.empty()) kept.insert(address);
        }
        return changed;
    };
    auto snapshot = state->config->get();
    if (!snapshot->cluster) return;
    // A trial on a private copy: when nothing would change, which a repeated status request can
    // expect, neither the file lock nor a save is needed.
    ClusterSection section = *snapshot->cluster;
    if (record_all(section)) {
        {
            std::lock_guard lock(state->config->file_mutex());
            auto next = state->config->update([&](DaemonConfig& c) {
                // Recorded afresh on the current configuration, not copied from the trial, so that
                // a change made since the snapshot is not overwritten.
                if (c.cluster) record_all(*c.cluster);
            });
            // The list below is then built from the configuration as updated, not from the trial
            // copy.
            if (next->cluster) section = *next->cluster;
        }
        state->tasks->spawn(node.executor(), save_config_soon(state->config, state->config_saves),
                            TaskScope::Work::request);
    }
    // Starts with the live peers and grows with each entry added, so a peer that is live or
    // remembered twice appears once. This node is left out under both its configured and its
    // running id, and removed members stay out.
    std::set<Uuid> listed;
    for (const auto& peer : info.peers) listed.insert(peer.id);
    for (const auto& entry : section.peer_nodes) {
        if (!entry.node_id || entry.node_id == section.node_id || listed.contains(*entry.node_id)) continue;
        if (*entry.node_id == node.node_id() || node.was_removed(*entry.node_id)) continue;
        listed.insert(*entry.node_id);
        info.peers.push_back(remembered_peer_info(entry));
    }
}

}  // namespace

// Builds the answer in layers: the node's view of the cluster (or just id and version when none
// runs), then this node's own fields, then metrics, then remembered peers. The order matters,
// since the later steps add to or overwrite the earlier ones.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ClusterStatus>> cluster_status(
    std::shared_ptr<AdminNeeds> state) {
    log::info(kAdminTarget, "cluster_status: received request");
    auto config = state->config->get();
    wire::ClusterInfo info;
    auto node = running_node(*state);
    if (node) {
        info = node->cluster_view();
    } else {
        info.node_id = config->cluster && config->cluster->node_id ? *config->cluster->node_id : Uuid::nil();
        info.version = std::string(daemon_version());
    }
    // Awaited before the own fields are filled in, as the daemon's hash is among them.
    co_await state->own.executable->daemon_hash.known();
    fill_own_fields(*state, info);
    // Only a clustered node probes, and only while the version is unset; the answer takes the
    // result directly, not by reading the cache again.
    if (node && !info.cli_version) info.cli_version = co_await probed_cli_version(state);
    info.metrics = state->host_metrics ? metrics::latest_host_metrics(*state->host_metrics) : std::nullopt;
    if (node) add_remembered_peers(state, *node, info);
    co_return sm::ClusterStatus{std::move(info)};
}

// Reports the running node's id and token when there is a node with a cluster section, and the
// configured ones otherwise. An adopting daemon reads the peer port and node id from this reply.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetClusterConfig>> get_cluster_config(
    std::shared_ptr<AdminNeeds> state) {
    auto c = state->config->get();
    sm::ClusterConfig reply;
    reply.has_user_secret = c->user_secret.has_value();
    reply.default_pty_shell = c->default_pty_shell;
    reply.default_session_user = c->default_session_user;
    reply.commands = wire_commands(c->commands);
    for (const auto& [k, v] : c->keyboard_shortcuts) reply.keyboard_shortcuts.emplace_back(k, v);
    reply.tunnel_enabled = c->tunnel && c->tunnel->enabled;
    auto tunnel = state->own.tunnel_identity->get();
    reply.tunnel_endpoint_id = std::move(tunnel.endpoint_id);
    reply.tunnel_relay_url = std::move(tunnel.relay_url);
    auto node = running_node(*state);
    if (node && c->cluster) {
        reply.node_id = node->node_id().to_string();
        reply.peer_port = c->cluster->peer_port;
        reply.peers = c->cluster->peers;
        reply.advertise_addresses = c->cluster->advertise_addresses;
        reply.cluster_token = node->cluster_token();
    } else {
        // With no id configured the nil id is sent; the adoption probe takes that as no id. The
        // peer list is left empty on this path.
        reply.node_id = (c->cluster && c->cluster->node_id ? *c->cluster->node_id : Uuid::nil()).to_string();
        reply.peer_port = c->cluster ? c->cluster->peer_port : kDefaultPeerPort;
        if (c->cluster) {
            reply.advertise_addresses = c->cluster->advertise_addresses;
            reply.cluster_token = c->cluster->cluster_token;
        }
    }
    co_return std::move(reply);
}

// Applies only the fields the request carries; an absent field leaves its setting as it is. After
// the save, the running node drops links, broadcasts the settings and dials, in that order.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateClusterConfig>> update_cluster_config(
    std::shared_ptr<AdminNeeds> state, wire::client_message::UpdateClusterConfig req) {
    auto node = running_node(*state);
    if (!node) throw Error(kNotClustered);
    const bool defaults_changed = req.default_pty_shell.has_value() || req.default_session_user.has_value();
    std::optional<wire::PeerMessage> sync;
    std::vector<std::string> peers;
    // The lambda captures locals by reference, which holds because change_config is awaited before
    // any of them goes away.
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) {
        if (c.cluster) {
            if (req.peers) c.cluster->peers = *req.peers;
            // An empty list is ignored here, while an empty peer list above does replace the old
            // one.
            if (req.advertise_addresses && !req.advertise_addresses->empty())
                c.cluster->advertise_addresses = *req.advertise_addresses;
        }
        // Three cases: absent keeps the secret, an empty string removes it, and any other value
        // replaces it.
        if (req.user_secret) {
            if (req.user_secret->empty())
                c.user_secret.reset();
            else
                c.user_secret = *req.user_secret;
        }
        if (req.keyboard_shortcuts) {
            c.keyboard_shortcuts.clear();
            for (const auto& [k, v] : *req.keyboard_shortcuts) c.keyboard_shortcuts[k] = v;
        }
        if (req.tunnel_enabled) {
            if (!c.tunnel) c.tunnel = TunnelSection{};
            c.tunnel->enabled = *req.tunnel_enabled;
            // The key is made once, when the tunnel is first enabled without one. Disabling leaves
            // it in place, so enabling again keeps the same key.
            if (*req.tunnel_enabled && !c.tunnel->secret_key) {
                tunnel::TunnelSecretKey key{};
                fill_random(key);
                c.tunnel->secret_key = tunnel::encode_tunnel_secret_key(key);
            }
        }
        if (defaults_changed) change_defaults(c, req.default_pty_shell, req.default_session_user);
        if (c.cluster) {
            // Built last, from the configuration with all the edits above in it, so the members
            // are told what is being saved.
            sync = build_cluster_settings(*c.cluster, c.cluster->peers, c, node->members_word());
            peers = c.cluster->peers;
        }
    };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) throw Error("failed to save config: " + error);
    if (req.peers) {
        // Addresses that left the list are no longer dialled.
        std::vector<std::string> kept = peers;
        // If the list goes from A and B to A alone, the link labelled B is dropped; a link whose
        // label is still listed stays.
        for (const auto& view : node->peer_views())
            if (std::find(kept.begin(), kept.end(), view.addr) == kept.end()) node->forget_peer_address(view.addr);
    }
    if (defaults_changed) defaults_in_force(*state, node);
    // Unset when the configuration has no cluster section; then there is nothing to tell the
    // members and no peer to dial.
    if (sync) {
        node->broadcast(*sync);
        spawn_missing_links(*node, peers);
    }
    log::info(kAdminTarget, "cluster config updated and saved");
    rpc::write_audit_event(audit_log(*state), "cluster_config_updated", std::nullopt, std::nullopt);
    co_return action_ack("update_cluster_config", true, "Cluster config saved and applied to cluster.");
}

// Saves the adopter's settings, then its certificates, then updates the running node if there is
// one. Whether the token differs from the stored one decides if this counts as joining another
// cluster.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::InitCluster>> init_cluster(
    std::shared_ptr<AdminNeeds> state, wire::client_message::InitCluster req) {
    log::info(kAdminTarget, "init_cluster: received request",
              {{"peers", debug_list(req.peers)},
               {"advertise_address", req.advertise_address.value_or("None")},
               {"peer_port", req.peer_port ? std::to_string(*req.peer_port) : std::string("None")},
               {"display_name", req.display_name.value_or("None")},
               {"restart", req.restart}});
    // Without a token no peer could ever be admitted.
    if (req.cluster_token.empty()) throw Error("cluster token must not be empty");
    auto node = running_node(*state);
    bool token_changed = false;
    std::vector<std::string> peers;
    std::optional<Uuid> own_id;
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) {
        if (!c.cluster) {
            // No section yet means no earlier cluster, so any token counts as a new one.
            c.cluster = ClusterSection{};
            token_changed = true;
        } else if (c.cluster->cluster_token != req.cluster_token) {
            token_changed = true;
        }
        auto& s = *c.cluster;
        s.cluster_token = req.cluster_token;
        s.peers = req.peers;
        // Identities remembered for the old peer list go with it, even when the token stays the
        // same. The optional fields below overwrite only what the request carries.
        s.peer_nodes.clear();
        if (req.advertise_address) s.advertise_addresses = {*req.advertise_address};
        if (req.peer_port) s.peer_port = *req.peer_port;
        if (req.display_name) s.display_name = *req.display_name;
        peers = s.peers;
        own_id = s.node_id;
    };
    auto error = co_await change_config(state->config, std::move(change));
    // Thrown before any trust, removal or token is touched, so a failed save leaves those as they
    // were.
    if (!error.empty()) throw Error("failed to save config: " + error);
    // Trust follows membership: a new cluster's members are those its adopter vouches for.
    co_await take_adoption(state, node, req.member_certificates, token_changed, own_id);
    // A node that runs takes the token at once; what no running node can take waits for the next
    // start, and only a client that asked for the restart gets one.
    const bool needs_restart = !node || token_changed;
    // A running node that is sent the token it already has does not restart, even when asked to;
    // with no node, or with a new token, the request's restart flag decides.
    const bool restarts = needs_restart && req.restart;
    log::info(kAdminTarget, "init_cluster: config saved successfully",
              {{"needs_restart", needs_restart}, {"token_changed", token_changed}, {"restarting", restarts}});
    rpc::write_audit_event(audit_log(*state), "cluster_init", std::nullopt, std::nullopt);
    if (node) {
        if (token_changed) node->set_cluster_token(req.cluster_token);
        // Read again after the save, so that the broadcast carries the settings just stored.
        auto config = state->config->get();
        if (config->cluster)
            node->broadcast(build_cluster_settings(*config->cluster, peers, *config, node->members_word()));
        // Before a restart no links are opened, as they would be cut again; the saved peer list is
        // there for the next start.
        if (!restarts) spawn_missing_links(*node, peers);
    }
    if (restarts) co_await restart_after(state->stop, state->tasks, std::chrono::seconds(3));
    co_return action_ack("init_cluster", true, "Cluster config saved.");
}

}  // namespace velk::cluster::admin
