/*
 * Connects projects to the replicated records through three handlers: one for single changes, one
 * that seeds the state from the database, and one for merged snapshots. Changes and snapshots are
 * applied through ProjectService, and a single change or a stale removal is announced to clients
 * only after that. A snapshot applies the merged projects first and then clears out stale ones.
 * The service is looked up on each call; without it single changes are skipped, while a snapshot
 * can still delete database rows.
 */
#include "daemon/projects/project_replication.hpp"

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/projects.hpp"
#include "daemon/projects/project_events.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/projects/project_store.hpp"
#include "replication/cluster_state.hpp"

namespace velk::projects {

namespace asio = boost::asio;
namespace mut = wire::state_mutation;

namespace {

// Candidates come from the database and the registry, and each must pass the checks in the loop
// before it goes. The parameters are taken by value so that the coroutine owns them across its
// suspensions.
asio::awaitable<void> remove_stale_projects(ProjectNeeds state, std::shared_ptr<ProjectService> service,
                                            SnapshotMerge merge) {
    auto db = state.database;
    auto load = [db] {
        std::vector<std::pair<Uuid, std::string>> rows;
        try {
            // If load_projects throws, no rows come from the database and only the registry's
            // candidates below are left.
            for (const auto& p : load_projects(*db)) rows.emplace_back(p.id, p.name);
        } catch (const std::exception&) {
        }
        return rows;
    };
    auto rows = co_await run_blocking(std::move(load));
    // Another snapshot's apply may have settled a project into the registry before this merge
    // removed it, and not have stored it yet: the registry is read too, or it would stay for good.
    if (service)
        for (auto& row : service->registered_among(merge.merged->removed_projects))
            if (std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.first == row.first; }))
                rows.push_back(std::move(row));
    for (const auto& [id, name] : rows) {
        // A project still in the merged state or in the current one stays. The current state is
        // asked for each row because the loop suspends between rows and a project may have come
        // back meanwhile.
        if (merge.merged->projects.contains(id) || merge.now->project(id)) continue;
        // Absence from both states is not enough to delete: row_goes must also agree, given the
        // removed projects.
        if (!merge.row_goes(merge.merged->removed_projects, id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale project from DB",
                  {{"project_id", id.to_string()}, {"name", name}});
        if (service) {
            wire::StateMutation removal(mut::ProjectDeleted{id});
            auto gone = co_await service->apply_replicated(std::move(removal));
            // Sent only when the service reports a result for the removal; the null in place of a
            // record tells listeners that the project is gone.
            if (gone) state.events->changed.send(ProjectChange{id, nullptr});
        }
        auto job = [db, id] {
            // Caught inside the job, so one failed delete is logged and the remaining rows are
            // still tried.
            try {
                db::db_delete_project(*db, id);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale project from DB",
                          {{"project_id", id.to_string()}, {"error", e.what()}});
            }
        };
        co_await run_blocking(std::move(job));
    }
}

// Other kinds give a default Uuid; the change handler below is registered for just these three, so
// it gets a real id.
Uuid project_of(const wire::StateMutation& change) {
    if (const auto* c = change.get_if<mut::ProjectCreated>()) return c->project.id;
    if (const auto* u = change.get_if<mut::ProjectUpdated>()) return u->project.id;
    if (const auto* d = change.get_if<mut::ProjectDeleted>()) return d->project_id;
    return Uuid();
}

}  // namespace

void register_project_replication(ReplicatedRecords& records, std::function<std::shared_ptr<ProjectService>()> service,
                                  NeedsOf<ProjectNeeds> needs) {
    using Kind = wire::StateMutation::Kind;
    records.on_change({Kind::ProjectCreated, Kind::ProjectUpdated, Kind::ProjectDeleted},
                      [service, needs](wire::StateMutation change) -> asio::awaitable<void> {
                          auto events = needs().events;
                          auto s = service();
                          if (!s) co_return;
                          // Read before the next step moves `change` away.
                          const Uuid id = project_of(change);
                          // This node's clients learn of it as it is here now.
                          auto now = co_await s->apply_replicated(std::move(change));
                          // An empty result means there is nothing to announce, so clients get no
                          // event.
                          if (now) events->changed.send(ProjectChange{id, std::move(*now)});
                      });
    // Needs no service: the stored projects go straight from the database into the seed.
    records.on_seed("failed to load projects from database",
                    [](db::Database& db, wire::ReplicatedState& seed) { add_keyed(seed.projects, load_projects(db)); });
    records.on_snapshot([service, needs](SnapshotMerge merge) -> asio::awaitable<SnapshotNoted> {
        auto daemon = needs();
        auto s = service();
        SnapshotNoted noted;
        if (s) {
            std::vector<wire::Project> projects;
            projects.reserve(merge.merged->projects.size());
            // Copied, not moved, since the stale check below still looks ids up in the merged
            // projects.
            for (const auto& [_, project] : merge.merged->projects) projects.push_back(project);
            noted.projects = co_await s->apply_replicated_snapshot(std::move(projects));
        }
        // Runs after the snapshot is applied, and only when the merge allows rows to go; without a
        // service it still deletes rows but sends no events.
        if (merge.rows_may_go(merge.merged->removed_projects))
            co_await remove_stale_projects(std::move(daemon), std::move(s), merge);
        co_return noted;
    });
}

}  // namespace velk::projects
