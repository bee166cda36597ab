/*
 * Builds one snapshot from the removal marks and the registered seed readers, then applies it to
 * the cluster state as if it had come from a peer with a nil id. A reader that throws makes the
 * result false but does not stop the others, so the state may be seeded in part.
 */
#include "daemon/cluster/state/state_seed.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/replicated_records.hpp"
#include "replication/cluster_state.hpp"
#include "wire/cluster.hpp"

namespace velk::cluster {

bool seed_cluster_state(db::Database& db, const wire::RemovalMarkSet& marks, replication::ClusterState& state,
                        const ReplicatedRecords& records) {
    wire::ReplicatedState seed;
    seed.removed_projects = marks.projects;
    seed.removed_teams = marks.teams;
    seed.removed_ssh_connections = marks.ssh_connections;
    seed.removed_ssh_credentials = marks.ssh_credentials;
    seed.removed_agent_docs = marks.agent_docs;
    seed.removed_agent_assets = marks.agent_assets;
    const std::size_t removal_marks = marks.projects.size() + marks.teams.size() + marks.ssh_connections.size() +
                                      marks.ssh_credentials.size() + marks.agent_docs.size() +
                                      marks.agent_assets.size();
    bool complete = true;
    // Each reader has its own `try`, and all of them fill the same `seed`; what one put in before
    // it threw stays there and is applied with the rest.
    for (const auto& [failure, read] : records.seeds()) {
        try {
            read(db, seed);
        } catch (const std::exception& e) {
            complete = false;
            log::warn(log_target::daemon, failure, {{"error", e.what()}});
        }
    }
    // Counted before `seed` is moved into the state, since the log line below still needs the
    // numbers.
    const std::size_t projects = seed.projects.size(), teams = seed.teams.size(),
                      connections = seed.ssh_connections.size(), credentials = seed.ssh_credentials.size(),
                      chats = seed.chats.size(), removed = seed.removed_chats.size();
    // With nothing to apply, the state is left untouched, but the result can still be false: an
    // empty seed may come from failed reads.
    if (projects + teams + connections + credentials + chats + removed + seed.agent_docs.size() +
            seed.agent_assets.size() + removal_marks ==
        0)
        return complete;
    // No sending node: nothing held is dropped for being absent from the seed.
    state.apply_snapshot(Uuid{}, std::move(seed), now_utc());
    log::info(log_target::startup, "seeded cluster state from local database",
              {{"projects", projects},
               {"teams", teams},
               {"ssh_connections", connections},
               {"ssh_credentials", credentials},
               {"chats", chats},
               {"removed_chats", removed},
               {"removal_marks", removal_marks}});
    return complete;
}

}  // namespace velk::cluster
