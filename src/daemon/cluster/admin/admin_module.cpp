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
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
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
bool runs_cluster_node(const AdminNeeds& state) { return !state.cluster->node_id().is_nil(); }

// The needs of a daemon that still runs; none once it has gone.
std::shared_ptr<AdminNeeds> needs_while_running(const NeedsOf<AdminNeeds>& needs) {
    auto running = needs.if_running();
    return running ? std::make_shared<AdminNeeds>(std::move(*running)) : nullptr;
}

// A changed cluster or a fresh metrics sample: the client is sent the status as it is now.
// A signal missed for a full channel is one more signal: what it asks for is sent as it is now.
asio::awaitable<rpc::PushOutcome> push_cluster_status(NeedsOf<AdminNeeds> needs, Lasting<rpc::PushConnection> conn,
                                                      RecvResult<Signal> r, bool role_changed) {
    if (r.status == RecvStatus::closed) co_return rpc::PushOutcome::end;
    auto state = needs_while_running(needs);
    if (!state) co_return rpc::PushOutcome::end;
    if (!runs_cluster_node(*state)) co_return rpc::PushOutcome::next;
    auto status = co_await cluster_status(std::move(state));
    if (role_changed && !status.empty())
        log::info(log_target::server_ws, "ws: cluster_role_rx fired - pushing updated ClusterStatus",
                  {{"peer", conn->peer_name()}});
    for (auto& m : status)
        if (conn->send(m)) co_return rpc::PushOutcome::end;
    co_return rpc::PushOutcome::next;
}

// A snapshot changed projects or teams: the client is sent each of them, as it is now. One that
// fell too far behind for the changes it missed is sent every one the cluster holds. A snapshot
// may bring thousands: where the client has no room, the rest waits for it, kept in `r`.
asio::awaitable<rpc::PushOutcome> push_snapshot_records(NeedsOf<AdminNeeds> needs, Lasting<rpc::PushConnection> conn,
                                                        RecvResult<SnapshotChangesPtr> r) {
    namespace sm = wire::server_message;
    if (r.status == RecvStatus::closed) co_return rpc::PushOutcome::end;
    auto state = needs_while_running(needs);
    if (!state) co_return rpc::PushOutcome::end;
    auto node = running_node(*state);
    state.reset();
    if (!node) co_return rpc::PushOutcome::next;
    const auto& replicated = node->state();
    if (r.status == RecvStatus::lagged) {
        log::info(log_target::server_ws,
                  "ws: snapshot_rx fired - pushing ProjectUpdated/TeamUpdated for all snapshot entries",
                  {{"peer", conn->peer_name()}});
        auto all = std::make_shared<SnapshotChanges>();
        for (const auto& project : replicated.projects()) all->projects.push_back(project.id);
        for (const auto& team : replicated.teams()) all->teams.push_back(team.id);
        all->continued = true;
        r = RecvResult<SnapshotChangesPtr>{RecvStatus::ok, SnapshotChangesPtr(std::move(all)), 0};
    }
    const auto& changed = **r.value;
    if (!changed.continued)
        log::info(
            log_target::server_ws,
            "ws: snapshot_rx fired - pushing ProjectUpdated/TeamUpdated for changed snapshot entries",
            {{"peer", conn->peer_name()}, {"projects", changed.projects.size()}, {"teams", changed.teams.size()}});
    // One removed since is told by its domain's own push.
    const std::size_t total = changed.projects.size() + changed.teams.size();
    for (std::size_t i = 0; i < total; ++i) {
        if (!conn->has_room()) {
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
            failed = conn->send(sm::ProjectUpdated{std::move(*project)});
        } else {
            auto team = replicated.team(changed.teams[i - changed.projects.size()]);
            if (!team) continue;
            failed = conn->send(sm::TeamUpdated{std::move(*team)});
        }
        if (failed) co_return rpc::PushOutcome::end;
    }
    co_return rpc::PushOutcome::next;
}

asio::awaitable<rpc::PushOutcome> push_cluster_preferences(Lasting<rpc::PushConnection> conn,
                                                           RecvResult<ClusterPreferencesPtr> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "cluster_preferences broadcast lagged")) co_return *o;
    const auto& p = *r.value;
    co_return rpc::pushed(conn->send_shared(p, [&] { return wire::server_message::ClusterPreferences{*p}; }));
}

// The handlers as the table takes them: given what the module declared beside the request.
using Needs = std::shared_ptr<AdminNeeds>;
Needs shared(AdminNeeds needs) { return std::make_shared<AdminNeeds>(std::move(needs)); }

asio::awaitable<wire::Answer<K::ClusterStatus>> serve_status(AdminNeeds needs, rpc::Request) {
    return cluster_status(shared(std::move(needs)));
}
asio::awaitable<wire::Answer<K::GetClusterConfig>> serve_get_config(AdminNeeds needs, rpc::Request) {
    return get_cluster_config(shared(std::move(needs)));
}
asio::awaitable<wire::Answer<K::UpdateClusterConfig>> serve_update_config(AdminNeeds needs, rpc::Request req) {
    return update_cluster_config(shared(std::move(needs)), req.as<cm::UpdateClusterConfig>());
}
asio::awaitable<wire::Answer<K::InitCluster>> serve_init(AdminNeeds needs, rpc::Request req) {
    return init_cluster(shared(std::move(needs)), req.as<cm::InitCluster>());
}
asio::awaitable<wire::Answer<K::AdoptNode>> serve_adopt(AdminNeeds needs, rpc::Request req) {
    return adopt_node(shared(std::move(needs)), req.as<cm::AdoptNode>());
}
asio::awaitable<wire::Answer<K::RemoveNode>> serve_remove(AdminNeeds needs, rpc::Request req) {
    return remove_node(shared(std::move(needs)), req.as<cm::RemoveNode>().node_id);
}
asio::awaitable<wire::Answer<K::RenameNode>> serve_rename(AdminNeeds needs, rpc::Request req) {
    const auto& r = req.as<cm::RenameNode>();
    return rename_node(shared(std::move(needs)), r.node_id, r.name);
}
asio::awaitable<wire::Answer<K::TriggerSync>> serve_sync(AdminNeeds needs, rpc::Request) {
    return trigger_sync(shared(std::move(needs)));
}
asio::awaitable<wire::Answer<K::UpdateNodeCommands>> serve_commands(AdminNeeds needs, rpc::Request req) {
    return update_node_commands(shared(std::move(needs)), req.as<cm::UpdateNodeCommands>());
}
asio::awaitable<wire::Answer<K::UpdateNodeDefaults>> serve_defaults(AdminNeeds needs, rpc::Request req) {
    return update_node_defaults(shared(std::move(needs)), req.as<cm::UpdateNodeDefaults>());
}
asio::awaitable<wire::Answer<K::RunNodeCommand>> serve_run_command(AdminNeeds needs, rpc::Request req) {
    return run_node_command(shared(std::move(needs)), req.as<cm::RunNodeCommand>());
}
asio::awaitable<wire::Answer<K::RelayEnableTls>> serve_tls(AdminNeeds needs, rpc::Request req) {
    const auto& r = req.as<cm::RelayEnableTls>();
    return relay_enable_tls(shared(std::move(needs)), r.target_node_id, r.tailscale_name);
}
asio::awaitable<wire::Answer<K::RelayTunnelEnable>> serve_tunnel(AdminNeeds needs, rpc::Request req) {
    return relay_tunnel_enable(shared(std::move(needs)), req.as<cm::RelayTunnelEnable>().enabled);
}
asio::awaitable<wire::Answer<K::UpdateNodeDaemon>> serve_daemon_update(AdminNeeds needs, rpc::Request req) {
    return update_node_daemon(shared(std::move(needs)), req.as<cm::UpdateNodeDaemon>());
}
asio::awaitable<wire::Answer<K::GetClusterPreferences>> serve_get_preferences(AdminNeeds needs, rpc::Request) {
    return get_cluster_preferences(shared(std::move(needs)));
}
asio::awaitable<wire::Answer<K::SetClusterPreferences>> serve_set_preferences(AdminNeeds needs, rpc::Request req) {
    return set_cluster_preferences(shared(std::move(needs)), req.as<cm::SetClusterPreferences>().preferences);
}

class ClusterAdminModule final : public DaemonModule {
public:
    explicit ClusterAdminModule(NeedsOf<AdminNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "cluster_admin"; }
    void register_peer_servers(PeerServers& servers) override { register_admin_peer_servers(servers, needs_); }

    void register_domain_pushes(rpc::ClientPushes& pushes) override {
        // A connection to a cluster member, with peers or none yet, is first told the cluster's
        // status, and told it again with every fresh sample of this host's metrics.
        const auto needs = needs_;
        pushes.on_connect([needs]() -> asio::awaitable<rpc::Replies> {
            auto state = needs_while_running(needs);
            if (!state || !runs_cluster_node(*state)) co_return rpc::Replies{};
            auto status = co_await cluster_status(std::move(state));
            co_return std::move(status).messages();
        });
        auto& channels = *needs().channels;
        pushes.add<Signal>(channels.cluster_role_tx, [needs](Lasting<rpc::PushConnection> conn, RecvResult<Signal> r) {
            return push_cluster_status(needs, conn, r, true);
        });
        pushes.add<Signal>(channels.cluster_status_tx,
                           [needs](Lasting<rpc::PushConnection> conn, RecvResult<Signal> r) {
                               return push_cluster_status(needs, conn, r, false);
                           });
        pushes.add<SnapshotChangesPtr>(channels.snapshot_tx,
                                       [needs](Lasting<rpc::PushConnection> conn, RecvResult<SnapshotChangesPtr> r) {
                                           return push_snapshot_records(needs, conn, r);
                                       });
        pushes.add<Signal>(channels.node_metrics_changed_tx,
                           [needs](Lasting<rpc::PushConnection> conn, RecvResult<Signal> r) {
                               return push_cluster_status(needs, conn, r, false);
                           });
        pushes.add<ClusterPreferencesPtr>(channels.cluster_preferences_tx, push_cluster_preferences);
    }

    void register_handlers(rpc::HandlerTable& table) override {
        auto handlers = table.of(needs_);
        handlers.add<K::ClusterStatus>(serve_status);
        handlers.add<K::GetClusterConfig>(serve_get_config);
        handlers.add<K::UpdateClusterConfig>(serve_update_config);
        handlers.add<K::InitCluster>(serve_init);
        handlers.add<K::AdoptNode>(serve_adopt);
        handlers.add<K::RemoveNode>(serve_remove);
        handlers.add<K::RenameNode>(serve_rename, sent_as_message_to_older_peers<cm::RenameNode>(needs_));
        handlers.add<K::TriggerSync>(serve_sync);
        handlers.add<K::UpdateNodeCommands>(serve_commands,
                                            sent_as_message_to_older_peers<cm::UpdateNodeCommands>(needs_));
        handlers.add<K::UpdateNodeDefaults>(serve_defaults,
                                            sent_as_message_to_older_peers<cm::UpdateNodeDefaults>(needs_));
        handlers.add<K::RunNodeCommand>(serve_run_command);
        handlers.add<K::RelayEnableTls>(serve_tls);
        handlers.add<K::RelayTunnelEnable>(serve_tunnel);
        handlers.add<K::UpdateNodeDaemon>(serve_daemon_update);
        handlers.add<K::GetClusterPreferences>(serve_get_preferences);
        handlers.add<K::SetClusterPreferences>(serve_set_preferences);
    }

    asio::awaitable<void> start() override {
        load_preferences(needs_());
        co_return;
    }

private:
    NeedsOf<AdminNeeds> needs_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_cluster_admin_module(NeedsOf<AdminNeeds> needs) {
    return std::make_unique<ClusterAdminModule>(needs);
}

// Each hook reaches the running-node part the module declared.
NodeHooks node_hooks(NeedsOf<AdminNeeds> needs) {
    NodeHooks hooks;
    hooks.attach = [needs](std::shared_ptr<ClusterNode> node) { needs().running_node->store(std::move(node)); };
    hooks.detach = [needs] {
        if (auto running = needs.if_running()) running->running_node->store(nullptr);
    };
    hooks.leave_for_readoption = [needs](std::shared_ptr<ClusterNode> node) {
        return leave_for_readoption(std::make_shared<AdminNeeds>(needs()), std::move(node));
    };
    hooks.member_change = [needs](std::shared_ptr<ClusterNode> node, Uuid member, HeldChange change) {
        return carry_out_member_change(std::make_shared<AdminNeeds>(needs()), std::move(node), member,
                                       std::move(change));
    };
    return hooks;
}

}  // namespace velk::cluster::admin
