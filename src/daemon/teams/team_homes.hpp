#pragma once
// The node a team without members or project runs on: the one it was made on, where its folder
// is. The record names it, but a copy a peer that predates that wrote does not, and a node that
// passed the creation on knows it before the record arrives: kept here and stored with its teams.
#include <map>
#include <mutex>
#include <optional>

#include "util/uuid.hpp"

namespace velk::teams {

class TeamHomes {
public:
    std::optional<Uuid> find(const Uuid& team) const;
    void put(const Uuid& team, const Uuid& node);
    void forget(const Uuid& team);

private:
    mutable std::mutex mutex_;
    std::map<Uuid, Uuid> nodes_;
};

}  // namespace velk::teams
