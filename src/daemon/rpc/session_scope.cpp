#include "daemon/rpc/session_scope.hpp"

#include "daemon/rpc/team_agent_fields.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using S = wire::ServerMessage::Kind;

namespace {

template <typename T>
bool own_session(const wire::ClientMessage& m, const SessionScope& scope) {
    return m.get_if<T>()->session_id == scope.session_id;
}

template <typename T>
bool own_team(const wire::ClientMessage& m, const SessionScope& scope) {
    return scope.team_id && m.get_if<T>()->team_id == *scope.team_id;
}

template <typename T>
bool own_chat(const wire::ClientMessage& m, const SessionScope& scope) {
    return scope.chat_id && m.get_if<T>()->chat_id == *scope.chat_id;
}

// A member's tools name an agent by its kind and model only: flags or a program of the member's
// choosing (a model that reads as a flag among them) could load settings, tool servers or hooks
// that run whatever it likes.
template <typename T>
bool no_flags(const T* agent) {
    return (!agent->args || agent->args->empty()) && !(agent->model && agent->model->starts_with('-'));
}

bool by_kind_and_model(const std::optional<wire::TeamAgent>& agent) {
    return !agent || read_configured_agent(*agent, [](const auto* a) { return no_flags(a); }, false);
}

bool is_team(const std::optional<Uuid>& id, const SessionScope& scope) { return scope.team_id && id == scope.team_id; }
bool is_chat(const std::optional<Uuid>& id, const SessionScope& scope) { return scope.chat_id && id == scope.chat_id; }

template <typename T>
bool about_session(const wire::ServerMessage& m, const SessionScope& scope) {
    return m.get_if<T>()->session_id == scope.session_id;
}
template <typename T>
bool about_team(const wire::ServerMessage& m, const SessionScope& scope) {
    return is_team(m.get_if<T>()->team_id, scope);
}
template <typename T>
bool about_chat(const wire::ServerMessage& m, const SessionScope& scope) {
    return is_chat(m.get_if<T>()->chat_id, scope);
}

bool may_read(const wire::ServerMessage& m, const SessionScope& scope) {
    switch (m.kind()) {
        case S::KeepaliveAck: return true;
        // Its own session.
        case S::SessionCreated: return m.get_if<sm::SessionCreated>()->session.id == scope.session_id;
        case S::SessionUpdated: return m.get_if<sm::SessionUpdated>()->session.id == scope.session_id;
        case S::Attached: return about_session<sm::Attached>(m, scope);
        case S::Detached: return about_session<sm::Detached>(m, scope);
        case S::Output: return about_session<sm::Output>(m, scope);
        case S::PtyResizeBoundary: return about_session<sm::PtyResizeBoundary>(m, scope);
        case S::ResyncRequired: return about_session<sm::ResyncRequired>(m, scope);
        case S::SessionCompleted: return about_session<sm::SessionCompleted>(m, scope);
        case S::AgentAuthRequired: return about_session<sm::AgentAuthRequired>(m, scope);
        case S::AgentLoginPrompt: return about_session<sm::AgentLoginPrompt>(m, scope);
        case S::AgentLoginCompleted: return about_session<sm::AgentLoginCompleted>(m, scope);
        case S::SessionKilled: return about_session<sm::SessionKilled>(m, scope);
        case S::SessionTagsUpdated: return about_session<sm::SessionTagsUpdated>(m, scope);
        case S::AgentIdle: return about_session<sm::AgentIdle>(m, scope);
        case S::SessionClaimed: return about_session<sm::SessionClaimed>(m, scope);
        // Its team.
        case S::TeamUpdated: return is_team(m.get_if<sm::TeamUpdated>()->team.id, scope);
        case S::TeamDeleted: return about_team<sm::TeamDeleted>(m, scope);
        case S::TeamMessage: return about_team<sm::TeamMessage>(m, scope);
        case S::WorkerResultReceived: return about_team<sm::WorkerResultReceived>(m, scope);
        case S::WorkerAssigned: return about_team<sm::WorkerAssigned>(m, scope);
        // Its chat.
        case S::ChatUpdated: return is_chat(m.get_if<sm::ChatUpdated>()->chat.id, scope);
        case S::ChatDeleted: return about_chat<sm::ChatDeleted>(m, scope);
        case S::ChatAttachmentStatuses: return about_chat<sm::ChatAttachmentStatuses>(m, scope);
        case S::ChatDesignScreens: return about_chat<sm::ChatDesignScreens>(m, scope);
        default: return false;
    }
}

}  // namespace

bool session_token_permits(const wire::ClientMessage& m, const SessionScope& scope) {
    switch (m.kind()) {
        case K::Auth:
        case K::Keepalive: return true;
        // Its own session.
        case K::Attach: return own_session<cm::Attach>(m, scope);
        case K::Detach: return own_session<cm::Detach>(m, scope);
        case K::SubscribeOutput: return own_session<cm::SubscribeOutput>(m, scope);
        case K::UnsubscribeOutput: return own_session<cm::UnsubscribeOutput>(m, scope);
        case K::SendInput: return own_session<cm::SendInput>(m, scope);
        case K::SendPtyInput: return own_session<cm::SendPtyInput>(m, scope);
        case K::ResizePty: return own_session<cm::ResizePty>(m, scope);
        case K::GetSessionHistory: return own_session<cm::GetSessionHistory>(m, scope);
        case K::GetSessionHistoryPage: return own_session<cm::GetSessionHistoryPage>(m, scope);
        case K::SetSessionAttention: return own_session<cm::SetSessionAttention>(m, scope);
        case K::SaveSessionFile: return own_session<cm::SaveSessionFile>(m, scope);
        // Its team's coordination.
        case K::GetTeam: return own_team<cm::GetTeam>(m, scope);
        case K::GetTeamRoster: return own_team<cm::GetTeamRoster>(m, scope);
        case K::GetTeamMessages: return own_team<cm::GetTeamMessages>(m, scope);
        // Workers of the agents the daemon configured, with no arguments of the member's own.
        case K::SpawnWorker: {
            const auto& w = *m.get_if<cm::SpawnWorker>();
            return own_team<cm::SpawnWorker>(m, scope) && (!w.arguments || w.arguments->empty()) &&
                   by_kind_and_model(w.agent);
        }
        case K::Handoff: return own_team<cm::Handoff>(m, scope) && by_kind_and_model(m.get_if<cm::Handoff>()->agent);
        case K::Assign: return own_team<cm::Assign>(m, scope) && by_kind_and_model(m.get_if<cm::Assign>()->agent);
        case K::TeamWait: return own_team<cm::TeamWait>(m, scope);
        case K::TeamMerge: return own_team<cm::TeamMerge>(m, scope);
        case K::RelayTeamMessage:
            return own_team<cm::RelayTeamMessage>(m, scope) &&
                   m.get_if<cm::RelayTeamMessage>()->from_session_id == scope.session_id;
        case K::ReportWorkerResult:
            return own_team<cm::ReportWorkerResult>(m, scope) &&
                   m.get_if<cm::ReportWorkerResult>()->worker_session_id == scope.session_id;
        case K::GetTeamInbox:
            return own_team<cm::GetTeamInbox>(m, scope) && m.get_if<cm::GetTeamInbox>()->session_id == scope.session_id;
        case K::RefreshTeamLeader: return own_team<cm::RefreshTeamLeader>(m, scope);
        // The team's summary and standing instructions; its name and permission mode stay the user's.
        case K::UpdateTeam: {
            const auto& u = *m.get_if<cm::UpdateTeam>();
            return own_team<cm::UpdateTeam>(m, scope) && !u.name && !u.permission_mode;
        }
        case K::ListAgentModels: return scope.team_id.has_value();
        // Its chat's title and context.
        case K::RenameChat: return own_chat<cm::RenameChat>(m, scope);
        case K::ListChatContext: return own_chat<cm::ListChatContext>(m, scope);
        case K::ReadChatContextFile: return own_chat<cm::ReadChatContextFile>(m, scope);
        default: return false;
    }
}

std::optional<wire::ServerMessage> scoped_push(const wire::ServerMessage& m, const SessionScope& scope) {
    if (const auto* list = m.get_if<sm::SessionList>()) {
        sm::SessionList own;
        for (const auto& s : list->sessions)
            if (s.id == scope.session_id) own.sessions.push_back(s);
        return wire::ServerMessage(std::move(own));
    }
    if (!may_read(m, scope)) return std::nullopt;
    return m;
}

}  // namespace velk::rpc
