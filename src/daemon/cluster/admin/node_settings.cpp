#include "daemon/cluster/admin/node_settings.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/cluster/state/peer_identities.hpp"
#include "daemon/cluster/state/removal_mark_store.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/config/program_lookup.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "util/hex.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

std::vector<NodeCommand> config_commands(const std::vector<wire::NodeCommand>& in) {
    std::vector<NodeCommand> out;
    for (const auto& c : in) out.push_back(NodeCommand{c.name, c.program, c.args, c.enabled});
    return out;
}

void apply_default(std::optional<std::string>& setting, const std::optional<std::string>& value) {
    if (!value) return;
    if (value->empty())
        setting.reset();
    else
        setting = *value;
}

// After the link closed, so that no status built meanwhile remembers the peer again.
asio::awaitable<void> drop_remembered(std::shared_ptr<AdminNeeds> state, std::optional<Uuid> peer) {
    auto c = state->config->get();
    if (!c->cluster) co_return;
    const bool listed = std::any_of(c->cluster->peer_nodes.begin(), c->cluster->peer_nodes.end(),
                                    [&](const PeerEntry& e) { return !peer || e.node_id == peer; });
    if (!listed) co_return;
    std::function<void(DaemonConfig&)> change = [peer](DaemonConfig& c) {
        if (!c.cluster) return;
        std::erase_if(c.cluster->peer_nodes, [&](const PeerEntry& e) { return !peer || e.node_id == peer; });
    };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) log::warn(kAdminTarget, "failed to save config after peer removal", {{"error", error}});
}

// Kept past a restart: a removed node that dials again is refused then too, and what it owned
// does not come back with it.
asio::awaitable<void> remember_removed(std::shared_ptr<AdminNeeds> state, Uuid peer) {
    if (!state->database) co_return;
    auto job = [db = state->database, peer]() -> std::string {
        try {
            db_save_removed_member(*db, peer, now_utc());
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    if (auto error = co_await run_blocking(std::move(job)); !error.empty())
        log::warn(kAdminTarget, "failed to save the removal of a member",
                  {{"node_id", peer.to_string()}, {"error", error}});
}

}  // namespace

asio::awaitable<std::string> rename_here(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                         std::string name) {
    std::function<void(DaemonConfig&)> change = [name](DaemonConfig& c) {
        c.display_name = name;
        if (c.cluster) c.cluster->display_name = name;
    };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) {
        log::warn(kAdminTarget, "failed to save config after rename", {{"error", error}});
        co_return error;
    }
    state->channels->cluster_status_tx.send(Signal{});
    if (node) node->broadcast(wire::PeerMessage(pm::PeerDisplayNameUpdate{name}));
    co_return std::string();
}

asio::awaitable<std::string> apply_commands_here(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                                 std::vector<wire::NodeCommand> commands) {
    std::vector<NodeCommand> list = commands.empty() ? detect_shell_commands() : config_commands(commands);
    std::function<void(DaemonConfig&)> change = [list](DaemonConfig& c) { c.commands = list; };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) {
        log::warn(kAdminTarget, "failed to save config after commands update", {{"error", error}});
        co_return error;
    }
    if (state->session_settings) state->session_settings->set_commands(list);
    if (node) node->broadcast(wire::PeerMessage(pm::PeerNodeCommandsAnnounce{wire_commands(list)}));
    state->channels->cluster_status_tx.send(Signal{});
    co_return std::string();
}

void change_defaults(DaemonConfig& c, const std::optional<std::string>& default_pty_shell,
                     const std::optional<std::string>& default_session_user) {
    apply_default(c.default_pty_shell, default_pty_shell);
    // A blank user names none, as an empty one does: it clears the setting.
    apply_default(c.default_session_user, default_session_user && is_blank(*default_session_user)
                                              ? std::optional<std::string>("")
                                              : default_session_user);
}

void defaults_in_force(AdminNeeds& state, const std::shared_ptr<ClusterNode>& node) {
    auto c = state.config->get();
    if (state.session_settings) state.session_settings->set_default_pty_shell(c->default_pty_shell);
    if (node)
        node->broadcast(wire::PeerMessage(pm::PeerNodeDefaultsAnnounce{c->default_pty_shell, c->default_session_user}));
    state.channels->cluster_status_tx.send(Signal{});
}

asio::awaitable<std::string> apply_defaults_here(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                                 std::optional<std::string> default_pty_shell,
                                                 std::optional<std::string> default_session_user) {
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) {
        change_defaults(c, default_pty_shell, default_session_user);
    };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) {
        log::warn(kAdminTarget, "failed to save config after node defaults update", {{"error", error}});
        co_return error;
    }
    defaults_in_force(*state, node);
    co_return std::string();
}

asio::awaitable<PeerUnconfigured> unconfigure_peer(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                                   Uuid peer, std::optional<std::string> peer_address) {
    // The peer is known by the host of its link and by every address whose dial reached it.
    // A host that another live member shares (several daemons on one machine) is no mark of the peer.
    std::vector<std::string> hosts;
    std::set<std::string> shared_hosts;
    const auto views = node->peer_views();
    for (const auto& view : views)
        if (view.node_id != peer) {
            shared_hosts.insert(address_host(view.addr));
            if (view.dial_addr) shared_hosts.insert(address_host(*view.dial_addr));
        }
    auto add_host = [&](const std::string& addr) {
        auto host = address_host(addr);
        if (!host.empty() && !shared_hosts.contains(host)) hosts.push_back(host);
    };
    std::vector<std::string> exact;
    if (peer_address) {
        add_host(*peer_address);
        exact.push_back(*peer_address);
    }
    for (const auto& view : views)
        if (view.node_id == peer && view.dial_addr) {
            add_host(*view.dial_addr);
            exact.push_back(*view.dial_addr);
        }
    PeerUnconfigured out;
    out.reached = node->dialled_addresses_of(peer);
    const auto& reached = out.reached;
    std::vector<std::string> dropped;
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) {
        dropped.clear();
        if (!c.cluster) return;
        std::erase_if(c.cluster->peers, [&](const std::string& addr) {
            const bool gone = std::find(hosts.begin(), hosts.end(), address_host(addr)) != hosts.end() ||
                              std::find(reached.begin(), reached.end(), addr) != reached.end() ||
                              std::find(exact.begin(), exact.end(), addr) != exact.end();
            if (gone) dropped.push_back(addr);
            return gone;
        });
        // Its entry, and the entries of addresses it was configured by that no node claimed.
        auto gone_address = [&](const std::string& addr) {
            return std::find(dropped.begin(), dropped.end(), addr) != dropped.end() ||
                   std::find(reached.begin(), reached.end(), addr) != reached.end() ||
                   std::find(exact.begin(), exact.end(), addr) != exact.end();
        };
        std::erase_if(c.cluster->peer_nodes, [&](const PeerEntry& e) {
            return e.node_id == peer ||
                   (!e.node_id && std::any_of(e.addresses.begin(), e.addresses.end(), gone_address));
        });
    };
    out.error = co_await change_config(state->config, std::move(change));
    out.dropped = std::move(dropped);
    co_return out;
}

asio::awaitable<void> drop_peer(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node, Uuid peer,
                                PeerUnconfigured unconfigured, std::chrono::milliseconds disconnect_delay) {
    co_await node->remove_member(peer, false);
    co_await remember_removed(state, peer);
    for (const auto& addr : unconfigured.dropped) node->forget_peer_address(addr);
    for (const auto& addr : unconfigured.reached) node->forget_peer_address(addr);
    if (disconnect_delay.count() == 0) {
        node->disconnect_peer(peer);
        co_await drop_remembered(state, peer);
    } else {
        // The messages queued for the peer go out first.
        auto later = [](std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node, Uuid peer,
                        std::chrono::milliseconds delay) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
            node->disconnect_peer(peer);
            co_await drop_remembered(state, peer);
            state->channels->cluster_status_tx.send(Signal{});
        };
        state->tasks->spawn(co_await asio::this_coro::executor, later(state, node, peer, disconnect_delay),
                            TaskScope::Work::request);
    }
    state->channels->cluster_status_tx.send(Signal{});
}

asio::awaitable<void> forget_peer(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node, Uuid peer,
                                  std::optional<std::string> peer_address, std::chrono::milliseconds disconnect_delay) {
    auto unconfigured = co_await unconfigure_peer(state, node, peer, std::move(peer_address));
    if (!unconfigured.error.empty())
        log::warn(kAdminTarget, "failed to save config after peer removal",
                  {{"node_id", peer.to_string()}, {"error", unconfigured.error}});
    co_await drop_peer(state, node, peer, unconfigured, disconnect_delay);
}

asio::awaitable<std::string> leave_cluster(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node) {
    std::vector<std::string> dropped;
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) {
        if (!c.cluster) return;
        dropped = c.cluster->peers;
        c.cluster->peers.clear();
        c.cluster->peer_nodes.clear();
    };
    // A leave the file does not hold would be undone at the next start: the node stays as it is.
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) co_return error;
    node->broadcast(wire::PeerMessage(wire::peer_message::PeerForgetNode{node->node_id(), std::nullopt}));
    for (const auto& addr : dropped) node->forget_peer_address(addr);
    for (const auto& peer : node->connected_peers()) node->disconnect_peer(peer);
    co_await drop_remembered(state, std::nullopt);
    state->channels->cluster_status_tx.send(Signal{});
    co_return std::string();
}

asio::awaitable<void> readmit_member(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                     Uuid member) {
    if (!node->was_removed(member)) co_return;
    log::info(kAdminTarget, "removed member adopted again: admitted once more", {{"node_id", member.to_string()}});
    node->readmit(member);
    if (!state->database) co_return;
    auto readmit = [db = state->database, member] {
        try {
            db_readmit_member(*db, member);
        } catch (const std::exception& e) {
            log::warn(kAdminTarget, "failed to readmit a removed member",
                      {{"node_id", member.to_string()}, {"error", e.what()}});
        }
    };
    co_await run_blocking(std::move(readmit));
}

asio::awaitable<void> carry_out_member_change(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                              Uuid member, HeldChange change) {
    if (change.removed) {
        log::info(kAdminTarget, "a member's removal told by a peer - forgetting it", {{"node_id", member.to_string()}});
        if (!node->was_removed(member)) co_await forget_peer(state, node, member, std::nullopt);
        co_return;
    }
    co_await readmit_member(state, node, member);
    if (change.sha256) node->trust().confirm(member, *change.sha256, change.by);
    state->channels->cluster_status_tx.send(Signal{});
}

asio::awaitable<std::string> replace_cluster_token(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node,
                                                   Uuid removed) {
    const std::string token = random_hex_secret(32);
    std::optional<wire::PeerMessage> sync;
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) {
        if (!c.cluster) return;
        c.cluster->cluster_token = token;
        sync = build_cluster_settings(*c.cluster, c.cluster->peers, c, node->members_word());
    };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty()) {
        log::warn(kAdminTarget, "failed to save the cluster's new token after a removal", {{"error", error}});
        co_return error;
    }
    node->set_cluster_token(token);
    log::info(kAdminTarget, "cluster token replaced after a removal: the removed member's is refused from now on",
              {{"node_id", removed.to_string()}});
    // The removed member's link may stand a moment more: it is told nothing new.
    if (sync) node->broadcast(*sync, removed);
    co_return std::string();
}

asio::awaitable<void> leave_for_readoption(std::shared_ptr<AdminNeeds> state, std::shared_ptr<ClusterNode> node) {
    const std::string own = node->node_id().to_string();
    log::warn(log_target::cluster_bridge,
              "cluster bridge: all peers rejected our token - leaving cluster for re-adoption", {{"node_id", own}});
    rpc::write_audit_event(audit_log(*state), "cluster_node_removed", std::nullopt, own);
    for (const auto& peer : node->connected_peers()) {
        node->mark_removed(peer);
        node->disconnect_peer(peer);
    }
    std::vector<std::string> dropped;
    std::function<void(DaemonConfig&)> change = [&](DaemonConfig& c) {
        if (!c.cluster) return;
        dropped = c.cluster->peers;
        c.cluster.reset();
    };
    auto error = co_await change_config(state->config, std::move(change));
    if (!error.empty())
        log::warn(kAdminTarget, "failed to save config after token-mismatch self-healing", {{"error", error}});
    for (const auto& addr : dropped) node->forget_peer_address(addr);
    state->channels->cluster_status_tx.send(Signal{});
}

}  // namespace velk::cluster::admin
