#include "daemon/projects/replicated_project.hpp"

#include "daemon/core/cluster_link.hpp"
#include "wire/state_mutation.hpp"

namespace velk::projects {

std::optional<wire::Project> replicated_project(const ClusterLink& cluster, const Uuid& id) {
    namespace sm = wire::state_mutation;
    auto settled = cluster.settled(wire::StateMutation(sm::ProjectDeleted{id, std::nullopt}));
    if (!settled) return std::nullopt;
    if (auto* held = settled->get_if<sm::ProjectUpdated>()) return std::move(held->project);
    return std::nullopt;
}

}  // namespace velk::projects
