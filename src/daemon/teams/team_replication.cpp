#include "daemon/teams/team_replication.hpp"

#include <algorithm>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/teams/team_service.hpp"
#include "daemon/teams/team_store.hpp"
#include "replication/cluster_state.hpp"

namespace velk::teams {

namespace asio = boost::asio;

namespace {

using ServiceGetter = std::function<std::shared_ptr<TeamService>()>;

// Until the teams module started there is no service to follow, and the next snapshot catches up.
void follow_team(const ServiceGetter& running, const wire::Team* team, std::optional<Uuid> removed) {
    if (auto service = running()) service->apply_replicated(team, removed);
}

asio::awaitable<void> remove_stale_teams(ServiceGetter running, std::shared_ptr<db::Database> db, SnapshotMerge merge) {
    auto load = [db] {
        std::vector<Uuid> ids;
        try {
            for (const auto& t : db_load_teams(*db)) ids.push_back(t.id);
        } catch (const std::exception&) {
        }
        return ids;
    };
    auto ids = co_await run_blocking(std::move(load));
    // Another snapshot's apply may have taken a team into the table before this merge removed it,
    // and not have stored it yet: the table is read too, or the team would stay for good.
    if (auto service = running())
        for (const auto& id : service->held_among(merge.merged->removed_teams))
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    for (const auto& id : ids) {
        // A row a change made here has just stored is the state's next: asked before the state
        // is, since once that change is done the state holds the team.
        if (!merge.merged->removed_teams.contains(id))
            if (auto service = running(); service && service->publishing(id)) continue;
        if (merge.merged->teams.contains(id) || merge.now->team(id)) continue;
        if (!merge.row_goes(merge.merged->removed_teams, id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale team from DB", {{"team_id", id.to_string()}});
        follow_team(running, nullptr, id);
        auto job = [db, id] {
            try {
                db_delete_team(*db, id);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale team from DB",
                          {{"team_id", id.to_string()}, {"error", e.what()}});
            }
        };
        co_await run_blocking(std::move(job));
    }
}

}  // namespace

void register_team_replication(ReplicatedRecords& records, ServiceGetter running, NeedsOf<TeamNeeds> needs) {
    using Kind = wire::StateMutation::Kind;
    records.on_change({Kind::TeamUpserted, Kind::TeamRemoved},
                      [running](wire::StateMutation change) -> asio::awaitable<void> {
                          if (const auto* up = change.get_if<wire::state_mutation::TeamUpserted>())
                              follow_team(running, &up->team, std::nullopt);
                          else if (const auto* removed = change.get_if<wire::state_mutation::TeamRemoved>())
                              follow_team(running, nullptr, removed->team_id);
                          co_return;
                      });
    records.on_seed("failed to load teams from database", [](db::Database& db, wire::ReplicatedState& seed) {
        ensure_team_tables(db);
        add_keyed(seed.teams, db_load_teams(db));
    });
    records.on_snapshot([running, needs](SnapshotMerge merge) -> asio::awaitable<SnapshotNoted> {
        if (merge.rows_may_go(merge.merged->removed_teams))
            co_await remove_stale_teams(running, needs().database, merge);
        SnapshotNoted noted;
        auto service = running();
        if (!service) co_return noted;
        for (const auto& [id, team] : merge.merged->teams)
            if (merge.now->team(id) && service->take_replicated(team)) noted.teams.push_back(id);
        co_return noted;
    });
}

}  // namespace velk::teams
