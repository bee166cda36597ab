#pragma once
// The node a team without members or project runs on: the one it was made on, where its folder
// is. Nothing in the team's record names that node. The node that made it serves it in any case;
// a node that passed the creation on to another keeps which one (stored with its teams).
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
