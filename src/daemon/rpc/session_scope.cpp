#include "daemon/rpc/session_scope.hpp"

#include "wire/client_message.hpp"

namespace velk::rpc {

namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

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
        case K::SpawnWorker: return own_team<cm::SpawnWorker>(m, scope);
        case K::Handoff: return own_team<cm::Handoff>(m, scope);
        case K::Assign: return own_team<cm::Assign>(m, scope);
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

}  // namespace velk::rpc
