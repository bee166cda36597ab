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
    return {.config = daemon.config,
            .database = daemon.database,
            .cluster = daemon.cluster,
            .project_roots = parts.project_roots};
}

namespace {

cluster::OwnMetadataSources own_metadata_sources(const DaemonContext& daemon, const DomainParts& parts) {
    return {.config = daemon.config,
            .local_addresses = parts.local_addresses,
            .tunnel_identity = parts.tunnel_identity,
            .executable = daemon.executable,
            .cli_version = daemon.cli_version,
            .tls_enabled = daemon.agent_reach.tls_enabled};
}

}  // namespace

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
    const SessionParts sessions(daemon.session_manager);
    return {.config = daemon.config,
            .database = daemon.database,
            .cluster = daemon.cluster,
            .session_control = sessions.control(),
            .session_lookups = sessions.lookups(),
            .session_ownership = sessions.ownership(),
            .session_settings = sessions.settings(),
            .session_channels = parts.session_channels,
            .tasks = daemon.tasks,
            .stop = daemon.stop,
            .running_node = parts.running_node,
            .channels = parts.cluster_channels,
            .config_saves = parts.config_saves,
            .audit = rpc::audit_log(parts.client_endpoint),
            .host_metrics = parts.host_metrics,
            .own = own_metadata_sources(daemon, parts)};
}

background::BackgroundNeeds background_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.local_addresses, "local address list");
    const SessionParts sessions(daemon.session_manager);
    return {.config = daemon.config,
            .database = daemon.database,
            .cluster = daemon.cluster,
            .session_news = sessions.news(),
            .session_records = sessions.records(),
            .local_addresses = parts.local_addresses};
}

chats::ChatNeeds chat_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.chat_channels, "chat channels");
    required_part(parts.chat_apply_queue, "chat apply queue");
    required_part(parts.project_service, "project service slot");
    const SessionParts sessions(daemon.session_manager);
    return {.config = daemon.config,
            .database = daemon.database,
            .cluster = daemon.cluster,
            .session_control = sessions.control(),
            .session_lookups = sessions.lookups(),
            .session_records = sessions.records(),
            .session_turns = sessions.turns(),
            .session_settings = sessions.settings(),
            .session_news = sessions.news(),
            .agent_reach = daemon.agent_reach,
            .channels = parts.chat_channels,
            .apply_queue = parts.chat_apply_queue,
            .project_service = parts.project_service};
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
    const SessionParts sessions(daemon.session_manager);
    return {.channels = parts.cluster_channels,
            .session_channels = parts.session_channels,
            .session_lookups = sessions.lookups(),
            .session_ownership = sessions.ownership_to_link(),
            .session_mirrors = sessions.mirrors(),
            .session_control = sessions.control(),
            .session_attachments = sessions.attachments(),
            .session_input = sessions.input(),
            .local_addresses = parts.local_addresses,
            .tunnel_identity = parts.tunnel_identity,
            .introductions = parts.introductions,
            .config_saves = parts.config_saves,
            .config = daemon.config,
            .cluster = daemon.cluster,
            .tasks = daemon.tasks,
            .stop = daemon.stop,
            .host_metrics = parts.host_metrics,
            .database = daemon.database,
            .cli_version = daemon.cli_version,
            .own = own_metadata_sources(daemon, parts),
            .previous_run = parts.previous_run};
}

discovery::DiscoveryNeeds discovery_needs(const DaemonContext& daemon) { return {.config = daemon.config}; }

host::HostNeeds host_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.client_endpoint, "client endpoint");
    required_part(parts.local_addresses, "local address list");
    required_part(parts.route_door, "route door");
    return {.config = daemon.config,
            .database = daemon.database,
            .cluster = daemon.cluster,
            .client_endpoint = parts.client_endpoint,
            .local_addresses = parts.local_addresses,
            .door = parts.route_door};
}

metrics::MetricsNeeds metrics_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.host_metrics, "host metrics");
    required_part(parts.route_door, "route door");
    required_part(parts.draining, "draining flag");
    const SessionParts sessions(daemon.session_manager);
    return {.published = parts.host_metrics,
            .door = parts.route_door,
            .started_at = parts.started_at,
            .sessions = sessions.lookups(),
            .cluster = daemon.cluster,
            .draining = parts.draining};
}

agents::models::ModelsNeeds models_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.models, "models slot");
    return {.config = daemon.config, .slot = parts.models};
}

notes::NotesNeeds notes_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.notes_channels, "notes channels");
    return {.config = daemon.config,
            .tasks = daemon.tasks,
            .channels = parts.notes_channels,
            .cluster = daemon.cluster,
            .transfer_runtime = parts.io_runtime};
}

agents::openrouter::OpenRouterNeeds openrouter_needs(const DaemonContext& daemon) {
    const SessionParts sessions(daemon.session_manager);
    return {.config = daemon.config, .sessions = sessions.settings()};
}

projects::ProjectNeeds project_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.project_events, "project events");
    required_part(parts.project_roots, "project roots");
    required_part(parts.project_service, "project service slot");
    required_part(parts.project_sessions, "project sessions slot");
    return {.database = daemon.database,
            .cluster = daemon.cluster,
            .project_roots = parts.project_roots,
            .events = parts.project_events,
            .service = parts.project_service,
            .sessions = parts.project_sessions,
            .config = daemon.config};
}

sessions::SessionNeeds session_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.session_channels, "session channels");
    required_part(parts.project_service, "project service slot");
    required_part(parts.project_sessions, "project sessions slot");
    return {.config = daemon.config,
            .cluster = daemon.cluster,
            .session_manager = daemon.session_manager,
            .channels = parts.session_channels,
            .audit = rpc::audit_log(parts.client_endpoint),
            .project_service = parts.project_service,
            .project_sessions = parts.project_sessions};
}

service::ServiceNeeds service_needs(const DaemonContext& daemon) {
    return {.config = daemon.config,
            .cluster = daemon.cluster,
            .audit = rpc::audit_log(parts_of(daemon).client_endpoint),
            .stop = daemon.stop,
            .tasks = daemon.tasks};
}

ssh::SshNeeds ssh_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.ssh_events, "SSH events");
    required_part(parts.session_channels, "session channels");
    const SessionParts sessions(daemon.session_manager);
    return {.config = daemon.config,
            .database = daemon.database,
            .cluster = daemon.cluster,
            .session_control = sessions.control(),
            .session_lookups = sessions.lookups(),
            .session_news = sessions.news(),
            .session_channels = parts.session_channels,
            .events = parts.ssh_events};
}

tasks::TaskNeeds task_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.task_channels, "task channels");
    const SessionParts sessions(daemon.session_manager);
    return {.config = daemon.config,
            .database = daemon.database,
            .cluster = daemon.cluster,
            .sessions = {.control = sessions.control(), .lookups = sessions.lookups(), .news = sessions.news()},
            .tasks = daemon.tasks,
            .channels = parts.task_channels};
}

teams::TeamNeeds team_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.team_channels, "team channels");
    required_part(parts.session_channels, "session channels");
    required_part(parts.project_service, "project service slot");
    required_part(parts.models, "models slot");
    const SessionParts sessions(daemon.session_manager);
    return {.config = daemon.config,
            .database = daemon.database,
            .cluster = daemon.cluster,
            .session_control = sessions.control(),
            .session_lookups = sessions.lookups(),
            .session_turns = sessions.turns(),
            .session_settings = sessions.settings(),
            .session_ownership = sessions.ownership(),
            .agent_reach = daemon.agent_reach,
            .channels = parts.team_channels,
            .session_channels = parts.session_channels,
            .session_news = sessions.news(),
            .draining = parts.draining,
            .project_service = parts.project_service,
            .models = parts.models,
            .previous_run = parts.previous_run};
}

tunnel_link::TunnelNeeds tunnel_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.draining, "draining flag");
    required_part(parts.auth_rate_limiter, "auth rate limiter");
    return {.config = daemon.config,
            .stop = daemon.stop,
            .tasks = daemon.tasks,
            .cluster = daemon.cluster,
            .serve_client = parts.serve_client,
            .draining = parts.draining,
            .auth_rate_limiter = parts.auth_rate_limiter};
}

update::UpdateNeeds update_needs(const DaemonContext& daemon) {
    const auto& parts = parts_of(daemon);
    required_part(parts.update_channels, "update channels");
    required_part(parts.route_door, "route door");
    return {.config = daemon.config,
            .cluster = daemon.cluster,
            .audit = rpc::audit_log(parts.client_endpoint),
            .channels = parts.update_channels,
            .stop = daemon.stop,
            .tasks = daemon.tasks,
            .cli_version = daemon.cli_version,
            .door = parts.route_door};
}

void remake_module_needs(const DaemonContext& daemon) {
    if (const auto& made = parts_of(daemon).made_needs) made->forget_all();
}

}  // namespace velk
