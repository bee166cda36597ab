#include "daemon/server/dispatch.hpp"

#include "daemon/daemon_state.hpp"
#include "daemon/log.hpp"
#include "daemon/server/dispatch_delivery.hpp"
#include "daemon/server/message_codec.hpp"
#include "daemon/server/notes_routing.hpp"
#include "daemon/server/routed_requests.hpp"
#include "daemon/server/session_handlers.hpp"
#include "daemon/server/session_lane_handlers.hpp"
#include "daemon/server/system_handlers.hpp"
#include "daemon/ssh/ssh_requests.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

constexpr std::string_view kTarget = "velkd::server";

bool allowed_in_adoption_mode(K kind) {
    return kind == K::Auth || kind == K::ClusterStatus || kind == K::GetClusterConfig || kind == K::InitCluster ||
           kind == K::DiscoverNodes;
}

// What one arm of the switch leaves for delivery.
struct Routed {
    Replies replies;
    bool publish_sessions = false;  // SessionCreated goes to the broadcast, not to the requester
};

Routed replies(Replies r) { return Routed{std::move(r), false}; }
Routed reply(wire::ServerMessage m) {
    Routed out;
    out.replies.push_back(std::move(m));
    return out;
}

// Every arm is a coroutine of its own and the switches below are plain functions: g++ 12
// destroys locals declared in the cases of a switch inside a coroutine twice.
using Arm = asio::awaitable<Routed>;

Arm answer(Routed routed) { co_return routed; }
Arm answer(wire::ServerMessage message) { co_return reply(std::move(message)); }

Arm unknown_request() {
    log::warn(kTarget, "ws: ignoring unrecognized client message from newer client");
    co_return Routed{};
}

Arm lane_request(const wire::ClientMessage& message) {
    log::error(kTarget, "off-loop client message reached handle_client_message - routing bug",
               {{"message", message.kind_name()}});
    co_return Routed{};
}

Arm io_request(std::shared_ptr<DaemonState> state, ConnectionContext& ctx, const wire::ClientMessage& message) {
    auto out = co_await handle_io_message(state, ctx.connection_id, ctx.client_name, message);
    co_return replies(std::move(out));
}

Arm list_sessions_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    if (!state->session_manager) co_return replies(Replies{not_available(message)});
    auto out = co_await list_sessions(state);
    std::size_t count = 0;
    for (const auto& r : out)
        if (const auto* list = r.get_if<sm::SessionList>()) count += list->sessions.size();
    log::debug(kTarget, "ws: ListSessions - returning sessions", {{"count", count}});
    co_return replies(std::move(out));
}

Arm task_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    auto out = co_await handle_task_request(state, message);
    co_return replies(std::move(out));
}

Arm fs_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    auto out = co_await handle_fs_request(state, message);
    co_return replies(std::move(out));
}

Arm notes_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    // Routed before the switch; a copy arriving here names no node.
    auto out = co_await handle_notes_request(state, message, std::nullopt);
    co_return replies(std::move(out));
}

Arm ssh_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    auto out = co_await ssh::handle_ssh_request(state, message);
    co_return replies(std::move(out));
}

Arm diagnostics_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    auto out = co_await handle_diagnostics_request(state, message);
    co_return replies(std::move(out));
}

Arm system_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    auto out = co_await handle_system_request(state, message);
    if (!out) co_return reply(not_available(message));
    co_return replies(std::move(*out));
}

// SessionCreated replies of adoptions reach every client through the broadcast.
Arm adopt_session_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    auto out = co_await adopt_session(state, *message.get_if<wire::client_message::AdoptSession>());
    Routed routed = replies(std::move(out));
    routed.publish_sessions = true;
    co_return routed;
}

Arm new_session_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    if (!state->session_manager) co_return replies(Replies{not_available(message)});
    auto default_user = state->config->get()->default_session_user;
    auto request = *message.get_if<wire::client_message::NewSession>();
    auto out = co_await new_session(*state, std::move(request), std::move(default_user), false);
    Routed routed = replies(std::move(out));
    routed.publish_sessions = true;
    co_return routed;
}

Arm open_terminal_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    if (!state->session_manager) co_return replies(Replies{not_available(message)});
    auto request = *message.get_if<wire::client_message::OpenTerminal>();
    co_return replies(co_await open_terminal(*state, std::move(request)));
}

// The group the dispatcher calls "leader-only": it runs on the node that received it; where a
// member must run elsewhere, its handler routes it.
Arm leader_only_group(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::AdoptSession: return adopt_session_request(state, message);
        case K::NewSession: return new_session_request(state, message);
        case K::OpenTerminal: return open_terminal_request(state, message);
        // The others are not wired into this daemon yet (NewSession is served by the
        // connection's own task).
        default: return answer(not_available(message));
    }
}

Arm route(std::shared_ptr<DaemonState> state, ConnectionContext& ctx, const wire::ClientMessage& message) {
    switch (message.kind()) {
        // --- answered by the frame itself
        case K::Auth: return answer(error_message("already authenticated"));
        case K::Keepalive: return answer(wire::ServerMessage(wire::ServerMessage::Kind::KeepaliveAck));
        case K::TaskMoveStep: return answer(error_message("task move steps are internal daemon requests"));
        case K::Unknown: return unknown_request();

        // --- the connection's lanes and off-loop path serve these; reaching here is a bug
        case K::Attach:
        case K::Detach:
        case K::OpenSession:
        case K::CloseSession:
        case K::KillSession:
        case K::RenameSession:
        case K::TagSession:
        case K::SetSessionAttention:
        case K::ClaimSession:
        case K::SubscribeOutput:
        case K::UnsubscribeOutput:
        case K::GetSessionHistory:
        case K::GetSessionHistoryPage:
        case K::ExportSession:
        case K::SaveSessionFile: return lane_request(message);

        // --- the leader-only group
        case K::NewSession:
        case K::AdoptSession:
        case K::CreateProject:
        case K::ListProjects:
        case K::UpdateProject:
        case K::DeleteProject:
        case K::OpenTerminal:
        case K::CreateTeam:
        case K::SpawnWorker:
        case K::UpdateTeam:
        case K::RelayTeamMessage:
        case K::GetTeamRoster:
        case K::DeleteTeam:
        case K::ReportWorkerResult:
        case K::Handoff:
        case K::Assign:
        case K::TeamMerge:
        case K::TeamWait:
        case K::RefreshTeamLeader:
        case K::GetTeamInbox:
        case K::RunNodeCommand: return leader_only_group(state, message);

        // --- sessions
        case K::SendInput:
        case K::SendPtyInput:
        case K::ResizePty: return io_request(state, ctx, message);
        case K::ListSessions: return list_sessions_request(state, message);

        // --- node-targeted families
        case K::CreateTask:
        case K::GetTask:
        case K::ListTaskRuns:
        case K::UpdateTask:
        case K::DeleteTask:
        case K::CancelTask:
        case K::TriggerTask:
        case K::ClearTaskRuns: return task_request(state, message);
        case K::FsList:
        case K::FsTree:
        case K::FsReadText:
        case K::FsReadBinary:
        case K::FsReadChunk:
        case K::FsWriteText:
        case K::FsCreateFile:
        case K::FsCreateDir:
        case K::FsMove:
        case K::FsCopy:
        case K::FsDelete:
        case K::FsUpload: return fs_request(state, message);
        case K::ListNotes:
        case K::ReadNote:
        case K::ReadNoteBinary:
        case K::WriteNote:
        case K::CreateNote:
        case K::UploadNote:
        case K::DeleteNote:
        case K::RenameNote:
        case K::CopyNote:
        case K::CreateFolder:
        case K::SearchNotes:
        case K::SyncNotes:
        case K::TestNotesS3: return notes_request(state, message);

        case K::ListSshConnections:
        case K::SaveSshConnection:
        case K::DeleteSshConnection:
        case K::ConnectSsh:
        case K::ListSshCredentials:
        case K::SaveSshCredential:
        case K::DeleteSshCredential: return ssh_request(state, message);

        // --- host and diagnostics, client log relay, notifications
        case K::ListOsUsers:
        case K::GetDaemonLog: return diagnostics_request(state, message);
        case K::ListDirectory:
        case K::CreateDirectory:
        case K::ListProcesses:
        case K::GetLocalAddresses:
        case K::ListConnectedClients:
        case K::GetAppLog:
        case K::GetFrontendDiagnostics:
        case K::AppLogResponse:
        case K::FrontendDiagnosticsResponse:
        case K::GetNotifications: return system_request(state, message);
        // --- not wired into this daemon yet: one clear refusal each
        // chats
        case K::ListChats:
        case K::CreateChat:
        case K::OpenChat:
        case K::RenameChat:
        case K::UpdateChatSettings:
        case K::ListMcpServers:
        case K::DeleteChat:
        case K::SendChatMessage:
        case K::ApproveChatPermissions:
        case K::StopChat:
        case K::AddChatAttachments:
        case K::RemoveChatAttachments:
        case K::GetChatAttachmentStatuses:
        case K::GetChatDesignScreens:
        case K::ReadChatContextFile:
        case K::ListChatContext:
        // team reads
        case K::ListAgentModels:
        case K::ListTeams:
        case K::GetTeam:
        case K::GetTeamMessages:
        // notes and model-provider settings
        case K::GetNotesSettings:
        case K::SetNotesSettings:
        case K::GetOpenRouterSettings:
        case K::SetOpenRouterSettings:
        // task listings and moves
        case K::ListTasks:
        case K::MoveTask:
        case K::AbortTaskMove:
        // project files, git, worktrees, watches
        case K::ListProjectFiles:
        case K::ReadProjectFile:
        case K::ReadProjectFileBinary:
        case K::ReadProjectFileChunk:
        case K::GitStatus:
        case K::GitDiff:
        case K::GitCommit:
        case K::GitPush:
        case K::GitPull:
        case K::GitStage:
        case K::GitUnstage:
        case K::WriteProjectFile:
        case K::CreateProjectFile:
        case K::CreateProjectDirectory:
        case K::MoveProjectEntry:
        case K::CopyProjectEntry:
        case K::DeleteProjectEntry:
        case K::UploadProjectFile:
        case K::WatchProjectFiles:
        case K::UnwatchProjectFiles:
        case K::CreateWorktree:
        case K::ListWorktrees:
        case K::RemoveWorktree:
        // agent documents and assets
        case K::ListAgentDocs:
        case K::SaveAgentDoc:
        case K::DeleteAgentDoc:
        case K::DiscoverAgentDocs:
        case K::GetAgentDocStatus:
        case K::ApplyAgentDoc:
        case K::ListAgentAssets:
        case K::SaveAgentAsset:
        case K::DeleteAgentAsset:
        case K::DiscoverAgentAssets:
        case K::GetAgentAssetStatus:
        case K::ApplyAgentAssets:
        // cluster state and administration, node commands, updates
        case K::ClusterStatus:
        case K::TriggerSync:
        case K::GetClusterConfig:
        case K::RenameNode:
        case K::UpdateClusterConfig:
        case K::RemoveNode:
        case K::InitCluster:
        case K::GetClusterPreferences:
        case K::SetClusterPreferences:
        case K::RelayDaemonRestart:
        case K::RelayEnableTls:
        case K::RelayTunnelEnable:
        case K::AdoptNode:
        case K::DiscoverNodes:
        case K::GetNodeMetricsHistory:
        case K::UpdateNodeCommands:
        case K::UpdateNodeDefaults:
        case K::UploadDaemon:
        case K::UpdateNodeDaemon:
        case K::GetRemoteUpdateSettings:
        case K::SetRemoteUpdateSettings:
        case K::DaemonSelfUpdateFromUrl:
        case K::RelayDaemonSelfUpdateFromUrl:
        case K::ClusterSelfUpdateFromUrl:
        case K::ListClientArtifacts:
        case K::DownloadClientArtifact: return answer(not_available(message));
    }
    return answer(not_available(message));
}

// A handler's failure reaches the client as one Error with its outermost message.
asio::awaitable<Routed> route_catching(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                                       const wire::ClientMessage& message) {
    std::string failure;
    try {
        co_return co_await route(state, ctx, message);
    } catch (const Error& e) {
        failure = e.message();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return reply(error_message(std::move(failure)));
}

}  // namespace

bool is_offloop_message(const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::KillSession: case K::RenameSession: case K::TagSession: case K::SetSessionAttention:
        case K::GetSessionHistory: case K::GetSessionHistoryPage: case K::ExportSession: case K::SaveSessionFile:
            return true;
        default:
            return false;
    }
}

asio::awaitable<void> handle_client_message(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                                            wire::ClientMessage message) {
    if (ctx.adoption_mode && !allowed_in_adoption_mode(message.kind())) {
        deliver_reply(ctx, error_message("adoption mode: this operation is not permitted"));
        co_return;
    }
    if (log::enabled(log::Level::debug, kTarget))
        log::debug(kTarget, "ws: handling client message",
                   {{"message", std::string(wire::message_debug_label(wire::debug_text(message)))}});

    auto notes_target = wire::take_notes_node_id(message);
    if (notes_target.applicable) {
        auto out = co_await handle_notes_request(state, std::move(message), std::move(notes_target.node_id));
        deliver_replies(ctx, out);
        co_return;
    }

    auto routed = co_await route_catching(state, ctx, message);
    if (routed.publish_sessions)
        deliver_session_replies(*state, ctx, std::move(routed.replies));
    else
        deliver_replies(ctx, routed.replies);
}

}  // namespace velk::server
