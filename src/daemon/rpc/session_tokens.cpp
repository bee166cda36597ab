#include "daemon/rpc/session_tokens.hpp"

#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace velk::rpc {

std::string SessionTokens::issue(const SessionScope& scope) {
    std::string token = random_hex_secret(32);
    std::lock_guard lock(mutex_);
    for (auto it = by_digest_.begin(); it != by_digest_.end();) {
        it = it->second.session_id == scope.session_id ? by_digest_.erase(it) : std::next(it);
    }
    by_digest_.emplace(sha256_hex(token), scope);
    return token;
}

std::optional<SessionScope> SessionTokens::find(std::string_view token) const {
    if (token.empty()) return std::nullopt;
    auto digest = sha256_hex(token);
    std::lock_guard lock(mutex_);
    auto it = by_digest_.find(digest);
    if (it == by_digest_.end()) return std::nullopt;
    return it->second;
}

void SessionTokens::revoke(const Uuid& session_id) {
    std::lock_guard lock(mutex_);
    for (auto it = by_digest_.begin(); it != by_digest_.end();) {
        it = it->second.session_id == session_id ? by_digest_.erase(it) : std::next(it);
    }
}

std::size_t SessionTokens::size() const {
    std::lock_guard lock(mutex_);
    return by_digest_.size();
}

}  // namespace velk::rpc
