#pragma once
// What a connection authenticated with a session token may ask: its own session's stream,
// input and history, its team's coordination requests and its chat's context requests. Nothing
// else; and it is pushed nothing of what it may not read. What it may make the daemon keep is
// capped as well (scoped_writes.hpp).
#include <optional>
#include <string_view>

#include "daemon/rpc/session_tokens.hpp"

namespace velk::wire {
class ClientMessage;
class ServerMessage;
}  // namespace velk::wire

namespace velk::rpc {

inline constexpr std::string_view kNotPermittedForSessionToken = "not permitted for a session token";

bool session_token_permits(const wire::ClientMessage& message, const SessionScope& scope);

// What of a pushed `message` such a connection may read: all of it, nothing, or of a session
// list only its own session.
std::optional<wire::ServerMessage> scoped_push(const wire::ServerMessage& message, const SessionScope& scope);

}  // namespace velk::rpc
