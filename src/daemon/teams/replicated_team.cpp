/*
 * Reads one team from the cluster's replicated state. The removal mutation passed to settled() is
 * not applied; it only names the record by its id, and a record that is settled as anything but an
 * upsert yields no team.
 */
#include "daemon/teams/replicated_team.hpp"

#include "daemon/core/cluster_link.hpp"
#include "wire/state_mutation.hpp"

namespace velk::teams {

std::optional<wire::Team> replicated_team(const ClusterLink& cluster, const Uuid& id) {
    namespace sm = wire::state_mutation;
    auto settled = cluster.settled(wire::StateMutation(sm::TeamRemoved{id, std::nullopt}));
    if (!settled) return std::nullopt;
    if (auto* held = settled->get_if<sm::TeamUpserted>()) return std::move(held->team);
    return std::nullopt;
}

}  // namespace velk::teams
