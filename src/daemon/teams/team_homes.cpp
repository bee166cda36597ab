/*
 * A mutex-guarded in-memory map from team to node, where `find` returns a copy that a later `put`
 * or `forget` from another thread cannot change.
 */
#include "daemon/teams/team_homes.hpp"

namespace velk::teams {

std::optional<Uuid> TeamHomes::find(const Uuid& team) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(team);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

void TeamHomes::put(const Uuid& team, const Uuid& node) {
    std::lock_guard lock(mutex_);
    nodes_[team] = node;
}

void TeamHomes::forget(const Uuid& team) {
    std::lock_guard lock(mutex_);
    nodes_.erase(team);
}

}  // namespace velk::teams
