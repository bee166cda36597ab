#pragma once
// What a domain keeps for the whole run beside the shared state (its service's place, its
// machinery): one typed member each, made once where the daemon's state is built, so a reader
// reaches it without a lock or a look-up. Only app names them all: each module is handed the
// ones it declared (app/module_needs.hpp).
#include <atomic>
#include <chrono>
#include <memory>

#include "daemon/net/ws_endpoint.hpp"

namespace velk {

class LocalAddressList;
class MadeNeeds;
class Runtime;
class ProjectRoots;
namespace rpc {
class AuthRateLimiter;
struct ClientEndpoint;
struct DaemonState;
class RouteDoor;
}  // namespace rpc
namespace projects {
class ProjectServiceSlot;
class ProjectSessionsSlot;
struct ProjectEvents;
}  // namespace projects
namespace sessions {
struct SessionChannels;
class AttachmentRoom;
class PreviousRun;
}  // namespace sessions
namespace tasks {
struct TaskChannels;
}
namespace chats {
struct ChatChannels;
class ChatApplyQueue;
}  // namespace chats
namespace notes {
struct NotesChannels;
}
namespace update {
struct UpdateChannels;
}
namespace teams {
struct TeamChannels;
}
namespace agent_docs {
class AgentDocRowWrites;
}
namespace ssh {
class SshRowWrites;
struct SshEvents;
}  // namespace ssh
namespace cluster {
struct ClusterChannels;
class SaveSlot;
class IntroductionSlot;
class TunnelIdentitySlot;
namespace admin {
class RunningNode;
}
}  // namespace cluster
namespace agents::models {
class ModelsSlot;
}
namespace metrics {
class PublishedHostMetrics;
}
struct DaemonContext;

struct DomainParts {
    // The state's own client endpoint, for the modules that audit or list clients.
    std::shared_ptr<rpc::ClientEndpoint> client_endpoint;
    // What the client port's routes ask of a bearer token, and where they count its failures.
    std::shared_ptr<const rpc::RouteDoor> route_door;
    // The client port's failed-login limiter, for the doors that count with it (the tunnel's).
    std::shared_ptr<rpc::AuthRateLimiter> auth_rate_limiter;
    // The client connection task, for connections that come in other than through the listener
    // (the relay tunnel); it holds the state weakly.
    net::ServeClient serve_client;
    // The state's: set once the stop sequence drains.
    std::shared_ptr<const std::atomic<bool>> draining;
    std::chrono::steady_clock::time_point started_at;
    // The input runtime while the run has one (set and cleared with the state's).
    Runtime* io_runtime = nullptr;
    std::shared_ptr<projects::ProjectServiceSlot> project_service;
    std::shared_ptr<projects::ProjectSessionsSlot> project_sessions;
    std::shared_ptr<agents::models::ModelsSlot> models;
    // A peer's chat changes, stored one after another.
    std::shared_ptr<chats::ChatApplyQueue> chat_apply_queue;
    // This node's detected addresses, kept current by the address watch.
    std::shared_ptr<LocalAddressList> local_addresses;
    // Who owns each project's folder; copies of it share what it knows.
    std::shared_ptr<ProjectRoots> project_roots;
    // The domains' broadcast channels.
    std::shared_ptr<projects::ProjectEvents> project_events;
    std::shared_ptr<sessions::SessionChannels> session_channels;
    std::shared_ptr<tasks::TaskChannels> task_channels;
    std::shared_ptr<chats::ChatChannels> chat_channels;
    std::shared_ptr<notes::NotesChannels> notes_channels;
    std::shared_ptr<update::UpdateChannels> update_channels;
    std::shared_ptr<teams::TeamChannels> team_channels;
    std::shared_ptr<ssh::SshEvents> ssh_events;
    std::shared_ptr<cluster::ClusterChannels> cluster_channels;
    // The cluster's own machinery: the node the administration reaches, the config.toml writes
    // off the request path, the news of new members, and this node's relay endpoint.
    std::shared_ptr<cluster::admin::RunningNode> running_node;
    std::shared_ptr<cluster::SaveSlot> config_saves;
    std::shared_ptr<cluster::IntroductionSlot> introductions;
    std::shared_ptr<cluster::TunnelIdentitySlot> tunnel_identity;
    std::shared_ptr<metrics::PublishedHostMetrics> host_metrics;
    // The sessions start-up cleared from the previous run, for the teams and the cluster.
    std::shared_ptr<sessions::PreviousRun> previous_run;
    // What the sessions' attachment folders hold and are about to hold.
    std::shared_ptr<sessions::AttachmentRoom> attachment_room;
    // Each domain's writes of the stored rows that follow the replicated state, one at a time.
    std::shared_ptr<agent_docs::AgentDocRowWrites> agent_doc_row_writes;
    std::shared_ptr<ssh::SshRowWrites> ssh_row_writes;
    // Each module's needs, made once (app/made_needs.hpp).
    std::shared_ptr<MadeNeeds> made_needs;
};

// Gives `state` each domain's part the rest of the daemon does not make itself.
void make_domain_parts(rpc::DaemonState& state);
// The parts `daemon` was built with; none (each part missing) for a context made without them.
const DomainParts& parts_of(const DaemonContext& daemon);

}  // namespace velk
