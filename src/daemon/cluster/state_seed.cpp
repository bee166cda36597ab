/*
 * Reads projects, teams, SSH records, chats and chat tombstones from the local database into one
 * snapshot and applies it to the cluster state. Each kind goes through `load`, which turns an
 * exception into a warning and a false result, so the remaining kinds are still read and applied.
 */
#include "daemon/cluster/state_seed.hpp"

#include <functional>

#include "cluster/cluster_state.hpp"
#include "daemon/chats/chat_seed_store.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/projects/project_store.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/teams/team_store.hpp"

namespace velk::cluster {

namespace {

// Indexes records by their own id. `emplace` keeps the first of two records with the same id and
// drops the later one.
template <typename Record>
void keyed(std::map<Uuid, Record>& out, std::vector<Record> records) {
    for (auto& r : records) {
        // Copied out first, because the record that holds it is moved from in the same call that
        // takes the key.
        const Uuid id = r.id;
        out.emplace(id, std::move(r));
    }
}

}  // namespace

bool seed_cluster_state(db::Database& db, ClusterState& state) {
    wire::ReplicatedState seed;
    bool complete = true;
    const auto load = [&](const char* kind, const std::function<void()>& read) {
        try {
            read();
        } catch (const std::exception& e) {
            complete = false;
            log::warn(log_target::startup, "failed to load records for the cluster state",
                      {{"kind", kind}, {"error", e.what()}});
        }
    };
    load("projects", [&] { keyed(seed.projects, projects::load_projects(db)); });
    // Both steps share one `load`: if the tables cannot be ensured, the teams are not read and
    // count as failed.
    load("teams", [&] {
        teams::ensure_team_tables(db);
        keyed(seed.teams, teams::db_load_teams(db));
    });
    load("ssh_connections", [&] { keyed(seed.ssh_connections, ssh::db_load_ssh_connection_records(db)); });
    load("ssh_credentials", [&] { keyed(seed.ssh_credentials, ssh::db_load_ssh_credential_records(db)); });
    load("chats", [&] { seed.chats = chats::db_load_chat_records(db); });
    load("removed_chats", [&] { seed.removed_chats = chats::db_load_deleted_chat_tombstones(db); });
    // Taken before the move below empties `seed`; both the check for an empty seed and the log use
    // them.
    const std::size_t projects = seed.projects.size(), teams = seed.teams.size(),
                      connections = seed.ssh_connections.size(), credentials = seed.ssh_credentials.size(),
                      chats = seed.chats.size(), removed = seed.removed_chats.size();
    if (projects + teams + connections + credentials + chats + removed == 0) return complete;
    // No sending node: nothing held is dropped for being absent from the seed.
    state.apply_snapshot(Uuid{}, std::move(seed), now_utc());
    log::info(log_target::startup, "seeded cluster state from local database",
              {{"projects", projects},
               {"teams", teams},
               {"ssh_connections", connections},
               {"ssh_credentials", credentials},
               {"chats", chats},
               {"removed_chats", removed}});
    // May be false even after a successful apply, for example when teams failed to load but
    // projects did not.
    return complete;
}

}  // namespace velk::cluster
