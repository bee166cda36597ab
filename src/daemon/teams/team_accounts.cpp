/*
 * Remembers, under one lock, the account kept for each id, and compares account names by the uid
 * they stand for.
 */
#include "daemon/teams/team_accounts.hpp"

#include <unistd.h>

#include "platform/user_access.hpp"
#include "platform/user_environment.hpp"

namespace velk::teams {

std::optional<RunAs> TeamAccounts::find(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // Nothing kept for the id differs from a kept RunAs without a user, which means the daemon's
    // own account.
    if (it == entries_.end()) return std::nullopt;
    return it->second.account;
}

void TeamAccounts::put(const Uuid& team_id, const Uuid& id, RunAs account) {
    std::lock_guard lock(mutex_);
    // A second put for the same id replaces both its team and its account.
    entries_.insert_or_assign(id, Entry{team_id, std::move(account)});
}

void TeamAccounts::forget_team(const Uuid& team_id) {
    std::lock_guard lock(mutex_);
    // Entries are keyed by their own id, so a team's are found by scanning them all.
    std::erase_if(entries_, [&](const auto& e) { return e.second.team_id == team_id; });
}

namespace {

std::optional<uid_t> uid_of(const std::optional<std::string>& user) {
    // No name and the daemon's own name both give the effective uid, without a lookup.
    if (!user || !platform::is_other_account(*user)) return ::geteuid();
    auto account = platform::lookup_user_identity(*user);
    if (!account) return std::nullopt;
    return account->uid;
}

}  // namespace

bool same_account(const std::optional<std::string>& user, const std::optional<std::string>& asker) {
    const auto a = uid_of(user), b = uid_of(asker);
    // Two unknown accounts are both empty and would compare equal, so each must be present first.
    return a && b && *a == *b;
}

}  // namespace velk::teams
