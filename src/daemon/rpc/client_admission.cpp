#include "daemon/rpc/client_admission.hpp"

namespace velk::rpc {

std::variant<Admission, std::string> ClientAdmissions::admit_full(std::size_t most) {
    {
        std::lock_guard lock(mutex_);
        if (full_ >= most) return "too many connections with the daemon's token (at most " + std::to_string(most) + ")";
        ++full_;
    }
    auto slot = std::shared_ptr<void>(nullptr, [weak = weak_from_this()](void*) {
        if (auto self = weak.lock()) self->release_full();
    });
    auto memory = memory_->connection(memory_->clients(), false);
    if (!memory) return std::string(kNoConnectionRoom);
    return Admission{std::move(memory), std::move(slot)};
}

std::variant<Admission, std::string> ClientAdmissions::admit_scoped(const SessionScope& scope) {
    const std::string token = scope.session_id.to_string();
    // A session without an account of its own is an account of one.
    const std::string account = scope.account.value_or("session " + token);
    {
        std::lock_guard lock(mutex_);
        if (per_token_[token] >= kConnectionsPerSessionToken)
            return "too many connections with this session token (at most " +
                   std::to_string(kConnectionsPerSessionToken) + ")";
        if (per_account_[account] >= kConnectionsPerAccount)
            return "too many connections for the account " + account + " (at most " +
                   std::to_string(kConnectionsPerAccount) + ")";
        ++per_token_[token];
        ++per_account_[account];
    }
    auto slot = std::shared_ptr<void>(nullptr, [weak = weak_from_this(), token, account](void*) {
        if (auto self = weak.lock()) self->release(token, account);
    });
    auto memory = memory_->connection(memory_->account(account), true);
    if (!memory) return std::string(kNoConnectionRoom);
    return Admission{std::move(memory), std::move(slot)};
}

void ClientAdmissions::release(const std::string& token, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (auto it = per_token_.find(token); it != per_token_.end() && --it->second == 0) per_token_.erase(it);
    if (auto it = per_account_.find(account); it != per_account_.end() && --it->second == 0) per_account_.erase(it);
}

void ClientAdmissions::release_full() {
    std::lock_guard lock(mutex_);
    --full_;
}

}  // namespace velk::rpc
