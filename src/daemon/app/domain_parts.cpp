/*
 * Makes the objects that the domains share for the whole run and hangs them on the daemon's state
 * as one DomainParts. Some members are the state's own pointers or values, copied so that a module
 * can reach them without knowing the state; the others are created here, empty, for the domains to
 * fill or signal through later. Readers go through parts_of, which also answers for a context that
 * has no parts.
 */
#include "daemon/app/domain_parts.hpp"
#include "daemon/app/made_needs.hpp"

#include <memory>
#include <utility>

#include "daemon/agent_docs/agent_doc_row_writes.hpp"
#include "daemon/agents/models/models_slot.hpp"
#include "daemon/chats/chat_apply_queue.hpp"
#include "daemon/chats/chat_channels.hpp"
#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/member_introductions.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/cluster/state/config_save_soon.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/projects/project_events.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/projects/project_sessions.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/connection.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/route_door.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_files.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/ssh/ssh_row_writes.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/teams/team_channels.hpp"
#include "daemon/update/update_channels.hpp"

namespace velk {

namespace {

// A free coroutine with parameters by value, since its frame must own the socket, the endpoint and
// the weak pointer after the callback that started it has returned. The lock is taken when the
// task runs and held until the connection ends; if the state has gone by then, the task finishes
// without serving and lets go of the socket.
boost::asio::awaitable<void> serve_while_running(std::weak_ptr<rpc::DaemonState> daemon,
                                                 std::shared_ptr<net::ClientSocket> socket,
                                                 boost::asio::ip::tcp::endpoint peer) {
    if (auto running = daemon.lock()) co_await rpc::handle_client_connection(std::move(socket), peer, running);
}

}  // namespace

// The state must already be owned by a shared_ptr, so this cannot run in its constructor:
// weak_from_this would give an empty pointer and serve_client would drop every connection. The
// members copied here must be set before the call, since a pointer replaced in the state
// afterwards is not seen by the parts. io_runtime and previous_run stay null here.
void make_domain_parts(rpc::DaemonState& state) {
    auto made = std::make_shared<DomainParts>();
    auto& parts = *made;
    parts.client_endpoint = state.client_endpoint;
    parts.route_door = std::make_shared<rpc::RouteDoor>(state.config, state.agent_reach.auth_token,
                                                        state.auth_rate_limiter, rpc::audit_log(state.client_endpoint));
    parts.auth_rate_limiter = state.auth_rate_limiter;
    // Weak because the state owns the parts and the parts own this callback: a strong pointer
    // would close the circle and keep the state alive for good.
    parts.serve_client = [weak = state.weak_from_this()](std::shared_ptr<net::ClientSocket> socket,
                                                         boost::asio::ip::tcp::endpoint peer) {
        return serve_while_running(weak, std::move(socket), peer);
    };
    parts.draining = state.draining;
    parts.started_at = state.started_at;
    parts.project_service = std::make_shared<projects::ProjectServiceSlot>();
    parts.project_sessions = std::make_shared<projects::ProjectSessionsSlot>();
    parts.models = std::make_shared<agents::models::ModelsSlot>();
    parts.chat_apply_queue = std::make_shared<chats::ChatApplyQueue>();
    parts.local_addresses = std::make_shared<LocalAddressList>();
    parts.project_roots = std::make_shared<ProjectRoots>();
    parts.project_events = std::make_shared<projects::ProjectEvents>();
    parts.session_channels = std::make_shared<sessions::SessionChannels>();
    parts.attachment_room = sessions::make_attachment_room();
    parts.agent_doc_row_writes = std::make_shared<agent_docs::AgentDocRowWrites>();
    parts.ssh_row_writes = std::make_shared<ssh::SshRowWrites>();
    parts.task_channels = std::make_shared<tasks::TaskChannels>();
    parts.chat_channels = std::make_shared<chats::ChatChannels>();
    parts.notes_channels = std::make_shared<notes::NotesChannels>();
    parts.update_channels = std::make_shared<update::UpdateChannels>();
    parts.team_channels = std::make_shared<teams::TeamChannels>();
    parts.ssh_events = std::make_shared<ssh::SshEvents>();
    parts.cluster_channels = std::make_shared<cluster::ClusterChannels>();
    parts.running_node = std::make_shared<cluster::admin::RunningNode>();
    parts.config_saves = std::make_shared<cluster::SaveSlot>();
    parts.introductions = std::make_shared<cluster::IntroductionSlot>();
    parts.tunnel_identity = std::make_shared<cluster::TunnelIdentitySlot>();
    parts.host_metrics = std::make_shared<metrics::PublishedHostMetrics>();
    parts.made_needs = std::make_shared<MadeNeeds>();
    // Attached last, so an exception while the parts are being made leaves the state's former
    // value in place.
    state.parts = std::move(made);
}

// Without parts the answer is one shared empty record, whose pointers are null and whose
// serve_client is empty, so callers that may meet such a context must test a member before using
// it. Otherwise the reference lasts as long as the context's parts do.
const DomainParts& parts_of(const DaemonContext& daemon) {
    static const DomainParts none;
    return daemon.parts ? *daemon.parts : none;
}

}  // namespace velk
