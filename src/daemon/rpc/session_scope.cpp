#include "daemon/rpc/session_scope.hpp"

#include "daemon/rpc/team_agent_fields.hpp"
#include "wire/client_message.hpp"
#include "wire/request_rules.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

namespace {

// A member's tools name an agent by its kind and model only: flags or a program of the member's
// choosing (a model that reads as a flag among them) could load settings, tool servers or hooks
// that run whatever it likes.
template <typename T>
bool no_flags(const T* agent) {
    return (!agent->args || agent->args->empty()) && !(agent->model && agent->model->starts_with('-'));
}

bool by_kind_and_model(const std::optional<wire::TeamAgent>& agent) {
    return !agent || read_configured_agent(
                         *agent, [](const auto* a) { return no_flags(a); }, false);
}

// What the kind's schema lets a session token send or read (token=), held against its scope.
bool claims_hold(const wire::TokenClaims& c, const SessionScope& scope) {
    if (!c.allowed || !c.chosen) return false;
    if (c.names_session && c.session != scope.session_id) return false;
    if (c.names_team && !(scope.team_id && c.team == scope.team_id)) return false;
    if (c.names_chat && !(scope.chat_id && c.chat == scope.chat_id)) return false;
    if (c.member && !scope.team_id) return false;
    return !c.agent || by_kind_and_model(*c.agent);
}

}  // namespace

bool session_token_permits(const wire::ClientMessage& m, const SessionScope& scope) {
    return claims_hold(wire::client_message_token_claims(m), scope);
}

std::optional<wire::ServerMessage> scoped_push(const wire::ServerMessage& m, const SessionScope& scope) {
    const auto claims = wire::server_message_token_claims(m);
    if (!claims_hold(claims, scope)) return std::nullopt;
    if (!claims.own_sessions) return m;
    auto own = m;
    wire::keep_own_sessions(own, scope.session_id);
    return own;
}

}  // namespace velk::rpc
