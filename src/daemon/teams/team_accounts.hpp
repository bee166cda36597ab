#pragma once
// Whom a team's work runs as on this node. A team keeps the account it was made with, and so do
// its workers and the work queued for it, so that a later change of the node's default or of the
// team's project never starts a member as another account. The team record does not carry it:
// an account name means something on this node only.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/uuid.hpp"

namespace velk::teams {

// An account; none for the daemon's own.
struct RunAs {
    std::optional<std::string> user;
};

class TeamAccounts {
public:
    // The account kept for a team, a member or a queued assignment, by its id.
    std::optional<RunAs> find(const Uuid& id) const;
    void put(const Uuid& team_id, const Uuid& id, RunAs account);
    void forget_team(const Uuid& team_id);

private:
    struct Entry {
        Uuid team_id;
        RunAs account;
    };
    mutable std::mutex mutex_;
    std::map<Uuid, Entry> entries_;
};

// Whether work run as `user` has no rights beyond those of `asker`: both name one account (a name
// of the daemon's own account stands for none). An account unknown here is no match.
bool same_account(const std::optional<std::string>& user, const std::optional<std::string>& asker);

}  // namespace velk::teams
