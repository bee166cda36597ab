#pragma once
// What each module declared its handlers, servers and loops reach, made from the daemon's parts.
#include <memory>
#include <optional>
#include <utility>

#include "daemon/agent_docs/agent_doc_needs.hpp"
#include "daemon/agents/models/models_needs.hpp"
#include "daemon/agents/openrouter/openrouter_needs.hpp"
#include "daemon/app/domain_parts.hpp"
#include "daemon/app/made_needs.hpp"
#include "daemon/background/background_needs.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/cluster/cluster_needs.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/discovery/discovery_needs.hpp"
#include "daemon/host/host_needs.hpp"
#include "daemon/metrics/metrics_needs.hpp"
#include "daemon/notes/notes_needs.hpp"
#include "daemon/projects/project_needs.hpp"
#include "daemon/service/service_needs.hpp"
#include "daemon/sessions/session_needs.hpp"
#include "daemon/ssh/ssh_needs.hpp"
#include "daemon/tasks/task_needs.hpp"
#include "daemon/teams/team_needs.hpp"
#include "daemon/tunnel_link/tunnel_needs.hpp"
#include "daemon/update/update_needs.hpp"

namespace velk {

struct DaemonContext;

// A module's needs as the daemon made them once for the run (app/made_needs.hpp), each request
// given a copy while the daemon still runs. Held weakly: the daemon holds what the modules
// registered. A daemon put together without its parts makes them afresh for each call.
template <typename Needs>
NeedsOf<Needs> needs_from(std::weak_ptr<DaemonContext> daemon, Needs (*make)(const DaemonContext&)) {
    auto running = daemon.lock();
    if (running && running->parts && running->parts->made_needs) {
        std::weak_ptr<MadeNeedsOf<Needs>> entry = running->parts->made_needs->entry<Needs>(running, make);
        return NeedsOf<Needs>([entry = std::move(entry)]() -> std::optional<Needs> {
            auto held = entry.lock();
            auto made = held ? held->get() : nullptr;
            if (!made) return std::nullopt;
            return *made;
        });
    }
    return NeedsOf<Needs>([daemon = std::move(daemon), make]() -> std::optional<Needs> {
        auto running = daemon.lock();
        if (!running) return std::nullopt;
        return make(*running);
    });
}

// The needs made so far are made again at their next use: a part they name was replaced.
void remake_module_needs(const DaemonContext& daemon);

agent_docs::AgentDocNeeds agent_doc_needs(const DaemonContext& daemon);
cluster::admin::AdminNeeds admin_needs(const DaemonContext& daemon);
background::BackgroundNeeds background_needs(const DaemonContext& daemon);
chats::ChatNeeds chat_needs(const DaemonContext& daemon);
cluster::ClusterNeeds cluster_needs(const DaemonContext& daemon);
discovery::DiscoveryNeeds discovery_needs(const DaemonContext& daemon);
host::HostNeeds host_needs(const DaemonContext& daemon);
agents::models::ModelsNeeds models_needs(const DaemonContext& daemon);
metrics::MetricsNeeds metrics_needs(const DaemonContext& daemon);
notes::NotesNeeds notes_needs(const DaemonContext& daemon);
agents::openrouter::OpenRouterNeeds openrouter_needs(const DaemonContext& daemon);
projects::ProjectNeeds project_needs(const DaemonContext& daemon);
sessions::SessionNeeds session_needs(const DaemonContext& daemon);
service::ServiceNeeds service_needs(const DaemonContext& daemon);
ssh::SshNeeds ssh_needs(const DaemonContext& daemon);
tasks::TaskNeeds task_needs(const DaemonContext& daemon);
teams::TeamNeeds team_needs(const DaemonContext& daemon);
tunnel_link::TunnelNeeds tunnel_needs(const DaemonContext& daemon);
update::UpdateNeeds update_needs(const DaemonContext& daemon);

}  // namespace velk
