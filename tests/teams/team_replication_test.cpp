// A peer's snapshot and the teams held here: real SQLite, the real registered snapshot hook.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/app/module_needs.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/db/database.hpp"
#include "daemon/teams/team_replication.hpp"
#include "daemon/teams/team_service.hpp"
#include "daemon/teams/team_store.hpp"
#include "replication/cluster_state.hpp"
#include "support/fake_cluster_link.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_daemon_state.hpp"
#include "support/test_support.hpp"
#include "util/time.hpp"
#include "wire/cluster.hpp"

namespace velk::teams {
namespace {

namespace asio = boost::asio;

void run(asio::awaitable<void> task) { test::run_awaitable(std::move(task)); }
// A snapshot's part, run to its end; what it noted is left to the caller.
void run(asio::awaitable<SnapshotNoted> task) { test::run_awaitable(std::move(task)); }

wire::Team team_named(const std::string& name) {
    wire::Team t;
    t.id = Uuid::new_v4();
    t.name = name;
    t.headless = true;
    t.created_at = t.last_active = t.updated_at = now_utc();
    return t;
}

// Two peers' snapshots applied at once: the first one's apply took a peer's team into the table
// while the state held it, and has not stored it yet; the second merge brought its removal mark.
// The second apply must drop it, or this node lists it for good. A team made here enters the
// table before the state, so one without a mark stays.
TEST(TeamReplication, ATeamASnapshotRemovedGoesThoughAnotherApplyHasNotStoredItYet) {
    test::TempDir dir;
    auto state = test::test_daemon_state();
    state->database = db::Database::open(dir.path() / "data.sqlite3");
    ensure_team_tables(*state->database);
    state->cluster = std::make_shared<test::FakeClusterLink>();
    auto service = std::make_shared<TeamService>(team_needs(*state));
    const auto peers = team_named("made-and-deleted-on-a-peer");
    const auto own = team_named("made-here-just-now");
    ASSERT_TRUE(service->table().put(peers));
    ASSERT_TRUE(service->table().put(own));

    ReplicatedRecords records;
    register_team_replication(
        records, [service] { return service; }, needs_from(state, team_needs));
    wire::ReplicatedState merged;
    merged.removed_teams[peers.id] = peers.updated_at + std::chrono::nanoseconds(1);
    replication::ClusterState now(Uuid::new_v4());
    const SnapshotMerge merge{
        std::make_shared<const wire::ReplicatedState>(merged), {std::shared_ptr<void>(), &now}, false};
    for (const auto& apply : records.snapshots()) run(apply(merge));

    EXPECT_FALSE(service->table().get(peers.id));
    EXPECT_TRUE(service->table().get(own.id));
    EXPECT_TRUE(db_load_teams(*state->database).empty());
}

}  // namespace
}  // namespace velk::teams
