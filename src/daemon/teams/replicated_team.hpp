#pragma once
// The teams' view of the replicated state, read through the link's one read of a record.

#include <optional>

#include "util/uuid.hpp"
#include "wire/team.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::teams {

// The team as the replicated state holds it now; nothing when it holds none, and always nothing
// outside a cluster.
std::optional<wire::Team> replicated_team(const ClusterLink& cluster, const Uuid& id);

}  // namespace velk::teams
