/*
 * Builds the daemon's modules as one ordered list, then walks that list once for each table, so
 * that every module adds its own handlers, replicated records, peer servers, client pushes and
 * routes. The list has to be made first, and its order is the order in which each table is filled.
 * Making it takes no more than a weak pointer to the daemon's state, which may be empty when just
 * the tables are wanted. The client router is the exception: it reads a live state while it is
 * built.
 */
#include "daemon/app/daemon_modules.hpp"

#include "daemon/agent_docs/agent_docs_module.hpp"
#include "daemon/agents/agents_module.hpp"
#include "daemon/agents/models/models_module.hpp"
#include "daemon/agents/openrouter/openrouter_agent.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/app/node_start_parts.hpp"
#include "daemon/background/background_module.hpp"
#include "daemon/chats/chats_module.hpp"
#include "daemon/cluster/admin/admin_module.hpp"
#include "daemon/cluster/cluster_module.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/discovery/discovery_module.hpp"
#include "daemon/host/host_module.hpp"
#include "daemon/metrics/metrics_module.hpp"
#include "daemon/net/router.hpp"
#include "daemon/net/routes.hpp"
#include "daemon/notes/notes_module.hpp"
#include "daemon/projects/git/git_module.hpp"
#include "daemon/projects/projects_module.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/connection.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/service/service_module.hpp"
#include "daemon/sessions/sessions_module.hpp"
#include "daemon/ssh/ssh_module.hpp"
#include "daemon/tasks/tasks_module.hpp"
#include "daemon/teams/teams_module.hpp"
#include "daemon/tunnel_link/tunnel_module.hpp"
#include "daemon/update/update_module.hpp"

namespace velk {

// What a module receives comes from needs_from, which pairs the weak pointer with a function such
// as host_needs; this function itself neither locks the pointer nor reads the state. A new domain
// has to be added to this list: the builders below know modules through it alone, so one left out
// gets no handlers, records, pushes or routes.
std::vector<std::unique_ptr<DaemonModule>> make_daemon_modules(const std::weak_ptr<rpc::DaemonState>& daemon) {
    std::vector<std::unique_ptr<DaemonModule>> modules;
    // First: the other domains find the cluster node behind their seams when they start.
    modules.push_back(cluster::make_cluster_module(cluster::admin::node_hooks(needs_from(daemon, admin_needs)),
                                                   needs_from(daemon, cluster_needs), node_start_parts_from(daemon)));
    // Takes the same admin_needs as the hooks handed to the cluster module above, so a change to
    // those needs reaches both.
    modules.push_back(cluster::admin::make_cluster_admin_module(needs_from(daemon, admin_needs)));
    modules.push_back(host::make_host_module(needs_from(daemon, host_needs)));
    modules.push_back(sessions::make_sessions_module(needs_from(daemon, session_needs)));
    modules.push_back(agents::make_agents_module());
    modules.push_back(chats::make_chats_module(needs_from(daemon, chat_needs)));
    modules.push_back(projects::make_projects_module(needs_from(daemon, project_needs)));
    // Shares project_needs with the projects module: whatever is added there for one is handed to
    // the other too.
    modules.push_back(projects::git::make_git_module(needs_from(daemon, project_needs)));
    modules.push_back(tasks::make_tasks_module(needs_from(daemon, task_needs)));
    modules.push_back(teams::make_teams_module(needs_from(daemon, team_needs)));
    modules.push_back(notes::make_notes_module(needs_from(daemon, notes_needs)));
    modules.push_back(agent_docs::make_agent_docs_module(needs_from(daemon, agent_doc_needs)));
    modules.push_back(ssh::make_ssh_module(needs_from(daemon, ssh_needs)));
    modules.push_back(metrics::make_metrics_module(needs_from(daemon, metrics_needs)));
    modules.push_back(service::make_service_module(needs_from(daemon, service_needs)));
    modules.push_back(discovery::make_discovery_module(needs_from(daemon, discovery_needs)));
    modules.push_back(background::make_background_module(needs_from(daemon, background_needs)));
    modules.push_back(update::make_update_module(needs_from(daemon, update_needs)));
    modules.push_back(agents::models::make_models_module(needs_from(daemon, models_needs)));
    modules.push_back(agents::openrouter::make_openrouter_module(needs_from(daemon, openrouter_needs)));
    modules.push_back(tunnel_link::make_tunnel_module(needs_from(daemon, tunnel_needs)));
    return modules;
}

// Each call makes a new table, so tables from two calls share nothing. The list must hold no null
// entries, as they are dereferenced unchecked here and in the builders below.
std::shared_ptr<rpc::HandlerTable> build_handler_table(const std::vector<std::unique_ptr<DaemonModule>>& modules) {
    auto table = std::make_shared<rpc::HandlerTable>();
    for (const auto& module : modules) module->register_handlers(*table);
    return table;
}

std::shared_ptr<ReplicatedRecords> build_replicated_records(const std::vector<std::unique_ptr<DaemonModule>>& modules) {
    auto records = std::make_shared<ReplicatedRecords>();
    for (const auto& module : modules) module->register_replication(*records);
    return records;
}

// An exception from a module passes straight through and the half-filled table is freed on the
// way, so the caller gets a table from all modules or none.
std::shared_ptr<PeerServers> build_peer_servers(const std::vector<std::unique_ptr<DaemonModule>>& modules) {
    auto servers = std::make_shared<PeerServers>();
    for (const auto& module : modules) module->register_peer_servers(*servers);
    return servers;
}

std::shared_ptr<rpc::ClientPushes> build_client_pushes(const std::vector<std::unique_ptr<DaemonModule>>& modules) {
    auto pushes = std::make_shared<rpc::ClientPushes>();
    for (const auto& module : modules) module->register_domain_pushes(*pushes);
    return pushes;
}

std::shared_ptr<net::Router> build_client_router(const std::vector<std::unique_ptr<DaemonModule>>& modules,
                                                 const std::shared_ptr<rpc::DaemonState>& state) {
    // The callback holds the state strongly, so the state lives at least as long as the router
    // that keeps this callback. A router stored inside the state would therefore form a cycle and
    // neither would be freed; the serve_client callback of the domain parts holds it weakly
    // instead.
    auto serve = [state](std::shared_ptr<net::ClientSocket> socket, boost::asio::ip::tcp::endpoint peer) {
        return rpc::handle_client_connection(std::move(socket), peer, state);
    };
    auto router = net::build_client_router(std::move(serve), state->draining, state->config);
    for (const auto& module : modules) module->register_routes(*router);
    return router;
}

}  // namespace velk
