#pragma once
// Secrets the daemon hands to sessions that run as another OS user, instead of its own token:
// such a session can read its environment as that user, so what it holds may do only what the
// session's own tools need.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace velk::rpc {

// What a session token stands for: its session, and the team or chat the session's tools serve.
struct SessionScope {
    Uuid session_id;
    std::optional<Uuid> team_id;
    std::optional<Uuid> chat_id;
    // The account the session runs as: its connections share what that account may hold.
    std::optional<std::string> account;
};

class SessionTokens {
public:
    // A new random token for the session (replacing any it had).
    std::string issue(const SessionScope& scope);
    std::optional<SessionScope> find(std::string_view token) const;
    void revoke(const Uuid& session_id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    // Keyed by the token's SHA-256, so neither the map nor a lookup's timing holds the token.
    std::map<std::string, SessionScope> by_digest_;
};

}  // namespace velk::rpc
