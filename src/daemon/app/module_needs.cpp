#include "daemon/app/module_needs.hpp"

#include <utility>

#include "daemon/app/domain_parts.hpp"
#include "daemon/chats/chat_channels.hpp"
#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/state/config_save_soon.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/core/required_part.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/projects/project_events.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/projects/project_sessions.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/teams/team_channels.hpp"
#include "daemon/update/update_channels.hpp"

namespace velk {

namespace {

// The parts of the session table a module is handed one by one, each keeping the table alive;
// none on a daemon without one.
class SessionParts {
public:
    explicit SessionParts(const std::shared_ptr<sessions::SessionManager>& manager) : manager_(manager) {}

    std::shared_ptr<sessions::SessionControl> control() const {
        return share(manager_ ? &manager_->control() : nullptr);
    }
    std::shared_ptr<const sessions::SessionLookups> lookups() const {
        return share(manager_ ? &manager_->lookups() : nullptr);
    }
    std::shared_ptr<const sessions::SessionOwnership> ownership() const {
        return share(manager_ ? &std::as_const(*manager_).ownership() : nullptr);
    }
    // The cluster module links the sessions to its node, and counts the node's runs.
    std::shared_ptr<sessions::SessionOwnership> ownership_to_link() const {
        return share(manager_ ? &manager_->ownership() : nullptr);
    }
    // The cluster's: the copies of other nodes' sessions, their followers, a peer's keystrokes.
    std::shared_ptr<sessions::SessionMirrors> mirrors() const {
        return share(manager_ ? &manager_->mirrors() : nullptr);
    }
    std::shared_ptr<sessions::SessionAttachments> attachments() const {
        return manager_ ? manager_->attachments() : nullptr;
    }
    std::shared_ptr<sessions::SessionInput> input() const { return share(manager_ ? &manager_->input() : nullptr); }
    std::shared_ptr<sessions::SessionRecordEdits> records() const {
        return share(manager_ ? &manager_->records() : nullptr);
    }
    std::shared_ptr<sessions::SessionTurns> turns() const { return share(manager_ ? &manager_->turns() : nullptr); }
    std::shared_ptr<sessions::SessionSettings> settings() const {
        return share(manager_ ? &manager_->settings() : nullptr);
    }
    std::shared_ptr<sessions::SessionBroadcasts> news() const {
        return share(manager_ ? &manager_->broadcasts() : nullptr);
    }

private:
    template <typename Part>
    std::shared_ptr<Part> share(Part* part) const {
        return part ? std::shared_ptr<Part>(manager_, part) : nullptr;
    }

    const std::shared_ptr<sessions::SessionManager>& manager_;
};

}  // namespace

agent_docs::AgentDocNeeds agent_doc_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.project_roots, "project roots");
    return {daemon.config, daemon.database, daemon.cluster, parts.project_roots};
}

cluster::admin::AdminNeeds admin_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.running_node, "running cluster node");
    required_part(parts.cluster_channels, "cluster channels");
    required_part(parts.config_saves, "config save slot");
    required_part(parts.tunnel_identity, "tunnel identity");
    required_part(parts.local_addresses, "local address list");
    required_part(parts.client_endpoint, "client endpoint");
    required_part(parts.session_channels, "session channels");
    required_part(parts.host_metrics, "host metrics");
    // Kept by value in the daemon's context, which is never itself const; the status request
    // waits there for the executable's digest.
    auto& facts = const_cast<DaemonContext&>(daemon);
    cluster::OwnMetadataSources own{daemon.config,     parts.local_addresses, parts.tunnel_identity,
                                    &facts.executable, daemon.cli_version,    daemon.agent_reach.tls_enabled};
    const SessionParts sessions(daemon.session_manager);
    return {daemon.config,
            daemon.database,
            daemon.cluster,
            sessions.control(),
            sessions.lookups(),
            sessions.ownership(),
            sessions.settings(),
            parts.session_channels,
            daemon.tasks,
            daemon.stop,
            parts.running_node,
            parts.cluster_channels,
            parts.config_saves,
            rpc::audit_log(parts.client_endpoint),
            parts.host_metrics->load(),
            std::move(own)};
}

background::BackgroundNeeds background_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.local_addresses, "local address list");
    const SessionParts sessions(daemon.session_manager);
    return {daemon.config, daemon.database, daemon.cluster, sessions.news(), sessions.records(), parts.local_addresses};
}

chats::ChatNeeds chat_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.chat_channels, "chat channels");
    required_part(parts.chat_apply_queue, "chat apply queue");
    required_part(parts.project_service, "project service slot");
    const SessionParts sessions(daemon.session_manager);
    return {daemon.config,       daemon.database,        daemon.cluster,       sessions.control(), sessions.lookups(),
            sessions.records(),  sessions.turns(),       sessions.settings(),  sessions.news(),    daemon.agent_reach,
            parts.chat_channels, parts.chat_apply_queue, parts.project_service};
}

cluster::ClusterNeeds cluster_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.cluster_channels, "cluster channels");
    required_part(parts.session_channels, "session channels");
    required_part(parts.local_addresses, "local address list");
    required_part(parts.tunnel_identity, "tunnel identity");
    required_part(parts.introductions, "member introductions");
    required_part(parts.config_saves, "config save slot");
    required_part(parts.host_metrics, "host metrics");
    // As the administration's: the digest is waited for in the context, which is never const.
    auto& facts = const_cast<DaemonContext&>(daemon);
    cluster::OwnMetadataSources own{daemon.config,     parts.local_addresses, parts.tunnel_identity,
                                    &facts.executable, daemon.cli_version,    daemon.agent_reach.tls_enabled};
    const SessionParts sessions(daemon.session_manager);
    return {parts.cluster_channels, parts.session_channels, sessions.lookups(),     sessions.ownership_to_link(),
            sessions.mirrors(),     sessions.control(),     sessions.attachments(), sessions.input(),
            parts.local_addresses,  parts.tunnel_identity,  parts.introductions,    parts.config_saves,
            daemon.config,          daemon.cluster,         daemon.tasks,           daemon.stop,
            parts.host_metrics,     daemon.database,        daemon.cli_version,     std::move(own)};
}

discovery::DiscoveryNeeds discovery_needs(const DaemonContext& daemon) { return {daemon.config}; }

host::HostNeeds host_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.client_endpoint, "client endpoint");
    required_part(parts.local_addresses, "local address list");
    required_part(parts.route_door, "route door");
    return {daemon.config,         daemon.database,       daemon.cluster,
            parts.client_endpoint, parts.local_addresses, parts.route_door};
}

metrics::MetricsNeeds metrics_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.host_metrics, "host metrics");
    required_part(parts.route_door, "route door");
    required_part(parts.draining, "draining flag");
    const SessionParts sessions(daemon.session_manager);
    return {parts.host_metrics, parts.route_door, parts.started_at, sessions.lookups(), daemon.cluster, parts.draining};
}

agents::models::ModelsNeeds models_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.models, "models slot");
    return {daemon.config, parts.models};
}

notes::NotesNeeds notes_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.notes_channels, "notes channels");
    return {daemon.config, daemon.tasks, parts.notes_channels, daemon.cluster, parts.io_runtime};
}

agents::openrouter::OpenRouterNeeds openrouter_needs(const DaemonContext& daemon) {
    // The settings live as long as the session table they belong to.
    std::shared_ptr<sessions::SessionSettings> settings;
    if (daemon.session_manager) settings = {daemon.session_manager, &daemon.session_manager->settings()};
    return {daemon.config, std::move(settings)};
}

projects::ProjectNeeds project_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.project_events, "project events");
    required_part(parts.project_roots, "project roots");
    required_part(parts.project_service, "project service slot");
    required_part(parts.project_sessions, "project sessions slot");
    return {daemon.database,       daemon.cluster,         parts.project_roots, parts.project_events,
            parts.project_service, parts.project_sessions, daemon.config};
}

sessions::SessionNeeds session_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.session_channels, "session channels");
    required_part(parts.project_service, "project service slot");
    required_part(parts.project_sessions, "project sessions slot");
    return {daemon.config,
            daemon.cluster,
            daemon.session_manager,
            parts.session_channels,
            rpc::audit_log(parts.client_endpoint),
            parts.project_service,
            parts.project_sessions};
}

service::ServiceNeeds service_needs(const DaemonContext& daemon) {
    return {daemon.config, daemon.cluster, rpc::audit_log(parts_of(daemon).client_endpoint), daemon.stop, daemon.tasks};
}

ssh::SshNeeds ssh_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.ssh_events, "SSH events");
    required_part(parts.session_channels, "session channels");
    const SessionParts sessions(daemon.session_manager);
    return {daemon.config,      daemon.database, daemon.cluster,         sessions.control(),
            sessions.lookups(), sessions.news(), parts.session_channels, parts.ssh_events};
}

tasks::TaskNeeds task_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.task_channels, "task channels");
    const SessionParts sessions(daemon.session_manager);
    return {daemon.config,  daemon.database,
            daemon.cluster, {sessions.control(), sessions.lookups(), sessions.news()},
            daemon.tasks,   parts.task_channels};
}

teams::TeamNeeds team_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.team_channels, "team channels");
    required_part(parts.session_channels, "session channels");
    required_part(parts.project_service, "project service slot");
    required_part(parts.models, "models slot");
    const SessionParts sessions(daemon.session_manager);
    return {daemon.config,      daemon.database,     daemon.cluster,         sessions.control(),
            sessions.lookups(), sessions.turns(),    sessions.settings(),    sessions.ownership(),
            daemon.agent_reach, parts.team_channels, parts.session_channels, parts.project_service,
            parts.models};
}

tunnel_link::TunnelNeeds tunnel_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.draining, "draining flag");
    required_part(parts.auth_rate_limiter, "auth rate limiter");
    return {daemon.config,      daemon.stop,    daemon.tasks,           daemon.cluster,
            parts.serve_client, parts.draining, parts.auth_rate_limiter};
}

update::UpdateNeeds update_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.update_channels, "update channels");
    required_part(parts.route_door, "route door");
    return {daemon.config,         daemon.cluster,  rpc::audit_log(parts.client_endpoint),
            parts.update_channels, daemon.stop,     daemon.tasks,
            daemon.cli_version,    parts.route_door};
}

}  // namespace velk
