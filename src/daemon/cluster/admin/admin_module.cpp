#include "daemon/cluster/admin/admin_module.hpp"

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/adopt_node.hpp"
#include "daemon/cluster/admin/cluster_config_handlers.hpp"
#include "daemon/cluster/admin/cluster_preferences_handlers.hpp"
#include "daemon/cluster/admin/membership_handlers.hpp"
#include "daemon/cluster/admin/node_command_handlers.hpp"
#include "daemon/cluster/admin/node_settings.hpp"
#include "daemon/cluster/admin/older_peer_relay.hpp"
#include "daemon/cluster/admin/peer_hooks.hpp"
#include "daemon/cluster/admin/relay_handlers.hpp"
#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "replication/cluster_state.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

namespace {

// A member with peers or none yet; a standalone daemon has no cluster to tell of.
bool runs_cluster_node(const DaemonContext& state) { return !state.cluster->node_id().is_nil(); }

// A changed cluster or a fresh metrics sample: the client is sent the status as it is now.

// A signal missed for a full channel is one more signal: what it asks for is sent as it is now.
asio::awaitable<rpc::PushOutcome> push_cluster_status(std::weak_ptr<DaemonContext> weak, rpc::PushConnection& conn,
                                                      RecvResult<Signal>& r, bool role_changed) {
    if (r.status == RecvStatus::closed) co_return rpc::PushOutcome::end;
    auto state = weak.lock();
    if (!state) co_return rpc::PushOutcome::end;
    if (!runs_cluster_node(*state)) co_return rpc::PushOutcome::next;
    auto status = co_await cluster_status(std::move(state));
    if (role_changed && !status.empty())
        log::info(log_target::server_ws, "ws: cluster_role_rx fired - pushing updated ClusterStatus",
                  {{"peer", conn.peer_name()}});
    for (auto& m : status)
        if (conn.send(m)) co_return rpc::PushOutcome::end;
    co_return rpc::PushOutcome::next;
}

// A snapshot changed projects or teams: the client is sent each of them, as it is now. One that
// fell too far behind for the changes it missed is sent every one the cluster holds. A snapshot
// may bring thousands: where the client has no room, the rest waits for it, kept in `r`.
asio::awaitable<rpc::PushOutcome> push_snapshot_records(std::weak_ptr<DaemonContext> weak, rpc::PushConnection& conn,
                                                        RecvResult<SnapshotChangesPtr>& r) {
    namespace sm = wire::server_message;
    if (r.status == RecvStatus::closed) co_return rpc::PushOutcome::end;
    auto state = weak.lock();
    if (!state) co_return rpc::PushOutcome::end;
    auto node = installed_cluster_node(*state);
    state.reset();
    if (!node) co_return rpc::PushOutcome::next;
    const auto& replicated = node->state();
    if (r.status == RecvStatus::lagged) {
        log::info(log_target::server_ws,
                  "ws: snapshot_rx fired - pushing ProjectUpdated/TeamUpdated for all snapshot entries",
                  {{"peer", conn.peer_name()}});
        auto all = std::make_shared<SnapshotChanges>();
        for (const auto& project : replicated.projects()) all->projects.push_back(project.id);
        for (const auto& team : replicated.teams()) all->teams.push_back(team.id);
        all->continued = true;
        r = RecvResult<SnapshotChangesPtr>{RecvStatus::ok, SnapshotChangesPtr(std::move(all)), 0};
    }
    const auto& changed = **r.value;
    if (!changed.continued)
        log::info(log_target::server_ws,
                  "ws: snapshot_rx fired - pushing ProjectUpdated/TeamUpdated for changed snapshot entries",
                  {{"peer", conn.peer_name()}, {"projects", changed.projects.size()}, {"teams", changed.teams.size()}});
    // One removed since is told by its domain's own push.
    const std::size_t total = changed.projects.size() + changed.teams.size();
    for (std::size_t i = 0; i < total; ++i) {
        if (!conn.has_room()) {
            auto rest = std::make_shared<SnapshotChanges>();
            const auto split = [&](const std::vector<Uuid>& ids, std::size_t from) {
                return std::vector<Uuid>(ids.begin() + static_cast<std::ptrdiff_t>(std::min(from, ids.size())),
                                         ids.end());
            };
            rest->projects = split(changed.projects, i);
            rest->teams = split(changed.teams, i < changed.projects.size() ? 0 : i - changed.projects.size());
            rest->continued = true;
            r.value = std::move(rest);
            co_return rpc::PushOutcome::later;
        }
        rpc::SendStatus failed;
        if (i < changed.projects.size()) {
            auto project = replicated.project(changed.projects[i]);
            if (!project) continue;
            failed = conn.send(sm::ProjectUpdated{std::move(*project)});
        } else {
            auto team = replicated.team(changed.teams[i - changed.projects.size()]);
            if (!team) continue;
            failed = conn.send(sm::TeamUpdated{std::move(*team)});
        }
        if (failed) co_return rpc::PushOutcome::end;
    }
    co_return rpc::PushOutcome::next;
}

asio::awaitable<rpc::PushOutcome> push_cluster_preferences(rpc::PushConnection& conn,
                                                           RecvResult<ClusterPreferencesPtr>& r) {
    if (auto o = rpc::lagged_or_closed(conn, r, "cluster_preferences broadcast lagged")) co_return *o;
    const auto& p = *r.value;
    co_return rpc::pushed(
        conn.send_shared(p, [&] { return wire::ServerMessage(wire::server_message::ClusterPreferences{*p}); }));
}

class ClusterAdminModule final : public DaemonModule {
public:
    std::string_view name() const override { return "cluster_admin"; }
    void register_peer_servers(PeerServers& servers) override { register_admin_peer_servers(servers); }

    void register_domain_pushes(rpc::ClientPushes& pushes, const std::shared_ptr<DaemonContext>& state) override {
        // A connection to a cluster member, with peers or none yet, is first told the cluster's
        // status, and told it again with every fresh sample of this host's metrics.
        pushes.on_connect([weak = std::weak_ptr<DaemonContext>(state)]() -> asio::awaitable<rpc::Replies> {
            auto state = weak.lock();
            if (!state || !runs_cluster_node(*state)) co_return rpc::Replies{};
            co_return co_await cluster_status(std::move(state));
        });
        const std::weak_ptr<DaemonContext> weak = state;
        pushes.add<Signal>(cluster::cluster_channels(*state).cluster_role_tx,
                           [weak](rpc::PushConnection& conn, RecvResult<Signal>& r) {
                               return push_cluster_status(weak, conn, r, true);
                           });
        pushes.add<Signal>(cluster::cluster_channels(*state).cluster_status_tx,
                           [weak](rpc::PushConnection& conn, RecvResult<Signal>& r) {
                               return push_cluster_status(weak, conn, r, false);
                           });
        pushes.add<SnapshotChangesPtr>(cluster::cluster_channels(*state).snapshot_tx,
                                       [weak](rpc::PushConnection& conn, RecvResult<SnapshotChangesPtr>& r) {
                                           return push_snapshot_records(weak, conn, r);
                                       });
        pushes.add<Signal>(cluster::cluster_channels(*state).node_metrics_changed_tx,
                           [weak](rpc::PushConnection& conn, RecvResult<Signal>& r) {
                               return push_cluster_status(weak, conn, r, false);
                           });
        pushes.add<ClusterPreferencesPtr>(cluster::cluster_channels(*state).cluster_preferences_tx,
                                          push_cluster_preferences);
    }

    void register_handlers(rpc::HandlerTable& table) override {
        table.add(K::ClusterStatus, [](rpc::Request req) { return cluster_status(req.daemon); });
        table.add(K::GetClusterConfig, [](rpc::Request req) { return get_cluster_config(req.daemon); });
        table.add(K::UpdateClusterConfig, [](rpc::Request req) {
            return update_cluster_config(req.daemon, req.as<cm::UpdateClusterConfig>());
        });
        table.add(K::InitCluster, [](rpc::Request req) { return init_cluster(req.daemon, req.as<cm::InitCluster>()); });
        table.add(K::AdoptNode, [](rpc::Request req) { return adopt_node(req.daemon, req.as<cm::AdoptNode>()); });
        table.add(K::RemoveNode,
                  [](rpc::Request req) { return remove_node(req.daemon, req.as<cm::RemoveNode>().node_id); });
        table.add(
            K::RenameNode,
            [](rpc::Request req) {
                const auto& r = req.as<cm::RenameNode>();
                return rename_node(req.daemon, r.node_id, r.name);
            },
            sent_as_message_to_older_peers());
        table.add(K::TriggerSync, [](rpc::Request req) { return trigger_sync(req.daemon); });
        table.add(
            K::UpdateNodeCommands,
            [](rpc::Request req) { return update_node_commands(req.daemon, req.as<cm::UpdateNodeCommands>()); },
            sent_as_message_to_older_peers());
        table.add(
            K::UpdateNodeDefaults,
            [](rpc::Request req) { return update_node_defaults(req.daemon, req.as<cm::UpdateNodeDefaults>()); },
            sent_as_message_to_older_peers());
        table.add(K::RunNodeCommand,
                  [](rpc::Request req) { return run_node_command(req.daemon, req.as<cm::RunNodeCommand>()); });
        table.add(K::RelayEnableTls, [](rpc::Request req) {
            const auto& r = req.as<cm::RelayEnableTls>();
            return relay_enable_tls(req.daemon, r.target_node_id, r.tailscale_name);
        });
        table.add(K::RelayTunnelEnable, [](rpc::Request req) {
            return relay_tunnel_enable(req.daemon, req.as<cm::RelayTunnelEnable>().enabled);
        });
        table.add(K::UpdateNodeDaemon,
                  [](rpc::Request req) { return update_node_daemon(req.daemon, req.as<cm::UpdateNodeDaemon>()); });
        table.add(K::GetClusterPreferences, [](rpc::Request req) { return get_cluster_preferences(req.daemon); });
        table.add(K::SetClusterPreferences, [](rpc::Request req) {
            return set_cluster_preferences(req.daemon, req.as<cm::SetClusterPreferences>().preferences);
        });
    }

    asio::awaitable<void> start_domain(std::shared_ptr<DaemonContext> state) override {
        load_preferences(*state);
        co_return;
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_cluster_admin_module() { return std::make_unique<ClusterAdminModule>(); }

NodeHooks node_hooks() { return NodeHooks{attach_node, detach_node, leave_for_readoption}; }

}  // namespace velk::cluster::admin
