// The SSH rows a cluster member keeps for the replicated state: a peer's snapshot and a peer's
// change, through the real registered hooks on real SQLite.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/app/module_needs.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/db/database.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/ssh/ssh_peer_changes.hpp"
#include "daemon/ssh/ssh_replication.hpp"
#include "replication/cluster_state.hpp"
#include "support/fake_cluster_link.hpp"
#include "support/row_writes.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_daemon_state.hpp"
#include "support/test_support.hpp"
#include "util/time.hpp"
#include "wire/cluster.hpp"
#include "wire/state_mutation.hpp"

namespace velk::ssh {
namespace {

namespace asio = boost::asio;
namespace mu = wire::state_mutation;

void run(asio::awaitable<void> task) { test::run_awaitable(std::move(task)); }
// A snapshot's part, run to its end; what it noted is left to the caller.
void run(asio::awaitable<SnapshotNoted> task) { test::run_awaitable(std::move(task)); }

wire::SshConnectionRecord connection(const std::string& name, SystemTime at) {
    wire::SshConnectionRecord r;
    r.id = Uuid::new_v4();
    r.name = name;
    r.host = name + ".example.test";
    r.port = 22;
    r.username = "ops";
    r.auth_method = "agent";
    r.extra_args = {"-v"};
    r.created_at = r.updated_at = at;
    return r;
}

wire::SshCredentialRecord credential(const std::string& name, SystemTime at) {
    wire::SshCredentialRecord r;
    r.id = Uuid::new_v4();
    r.name = name;
    r.kind = wire::SshCredentialKind::Key;
    r.secret_enc = "sealed-" + name;
    r.created_at = r.updated_at = at;
    return r;
}

class SshPeerChangesTest : public ::testing::Test {
protected:
    SshPeerChangesTest() {
        state_->database = db::Database::open(dir_.path() / "data.sqlite3");
        state_->cluster = link_;
        register_ssh_replication(records_, needs_from(state_, ssh_needs));
    }
    void apply_snapshot(const wire::ReplicatedState& merged, bool reconcile = true) {
        const SnapshotMerge merge{
            std::make_shared<const wire::ReplicatedState>(merged), {std::shared_ptr<void>(), &now_}, reconcile};
        for (const auto& apply : records_.snapshots()) run(apply(merge));
    }
    void apply_change(wire::StateMutation change) { run((*records_.change(change.kind()))(std::move(change))); }
    db::Database& db() { return *state_->database; }

    test::TempDir dir_;
    std::shared_ptr<rpc::DaemonState> state_ = test::test_daemon_state();
    std::shared_ptr<test::FakeClusterLink> link_ = std::make_shared<test::FakeClusterLink>();
    ReplicatedRecords records_;
    replication::ClusterState now_{Uuid::new_v4()};
    const SystemTime t0_ = now_utc();
};

// The apply copied the state before another peer's merge removed a connection and a credential:
// its store must not write them back after that merge's scan, or this node lists them for good.
TEST_F(SshPeerChangesTest, ARecordAnotherMergeRemovedWhileASnapshotWasAppliedIsNotStored) {
    const auto c = connection("gone", t0_);
    const auto k = credential("gone-key", t0_);
    wire::ReplicatedState copied;
    copied.ssh_connections[c.id] = c;
    copied.ssh_credentials[k.id] = k;
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshConnectionUpserted{c}), t0_));
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshCredentialUpserted{k}), t0_));
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshConnectionRemoved{c.id, std::nullopt}), t0_));
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshCredentialRemoved{k.id, std::nullopt}), t0_));

    apply_snapshot(copied);
    EXPECT_FALSE(db_load_ssh_connection(db(), c.id));
    EXPECT_FALSE(db_load_ssh_credential_record(db(), k.id));
}

// A snapshot mostly repeats what is stored: only the records it changes are written.
TEST_F(SshPeerChangesTest, ASnapshotWritesOnlyTheRecordsItChanges) {
    const auto same = connection("same", t0_);
    auto renamed = connection("old-name", t0_);
    const auto same_key = credential("same-key", t0_);
    db_upsert_replicated_ssh_connection(db(), same);
    db_upsert_replicated_ssh_connection(db(), renamed);
    db_upsert_replicated_ssh_credential(db(), same_key);
    renamed.name = "new-name";
    renamed.updated_at = t0_ + std::chrono::seconds(1);
    const auto added = connection("added", t0_);
    for (const auto& r : {same, renamed, added})
        ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshConnectionUpserted{r}), t0_));
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshCredentialUpserted{same_key}), t0_));
    test::RowWrites connections(db(), "ssh_connections");
    test::RowWrites credentials(db(), "ssh_credentials");

    apply_snapshot(now_.copy());
    auto written = connections.ids();
    std::vector<std::string> changed{renamed.id.to_string(), added.id.to_string()};
    std::sort(written.begin(), written.end());
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(written, changed);
    EXPECT_TRUE(credentials.ids().empty());
    EXPECT_EQ(db_load_ssh_connection(db(), renamed.id)->name, "new-name");
    EXPECT_EQ(db_load_ssh_connection_records(db()).size(), 3u);
}

// A peer's change that waited while the state moved on is stored as the state holds it now: a
// newer copy is not undone, and a record removed meanwhile does not come back.
TEST_F(SshPeerChangesTest, AChangeIsStoredAsTheStateHoldsItWhenItsTurnComes) {
    auto older = connection("v1", t0_);
    auto newer = older;
    newer.name = "v2";
    newer.updated_at = t0_ + std::chrono::seconds(1);
    const auto removed = connection("removed", t0_);
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshConnectionUpserted{newer}), t0_));
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshConnectionUpserted{removed}), t0_));
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshConnectionRemoved{removed.id, std::nullopt}), t0_));
    link_->settle = [this](const wire::StateMutation& change) { return now_.settled(change); };
    db_upsert_replicated_ssh_connection(db(), newer);

    apply_change(wire::StateMutation(mu::SshConnectionUpserted{older}));
    apply_change(wire::StateMutation(mu::SshConnectionUpserted{removed}));
    EXPECT_EQ(db_load_ssh_connection(db(), older.id)->name, "v2");
    EXPECT_FALSE(db_load_ssh_connection(db(), removed.id));
}

// A delete served here: a peer's snapshot stored while the removal was on its way to the state
// wrote the records back. Once the state has the removal, their rows go again.
TEST_F(SshPeerChangesTest, RowsASnapshotWroteBackBeforeALocalRemovalReachedTheStateGo) {
    const auto c = connection("deleted-here", t0_);
    const auto k = credential("deleted-here-key", t0_);
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshConnectionUpserted{c}), t0_));
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshCredentialUpserted{k}), t0_));
    link_->settle = [this](const wire::StateMutation& change) { return now_.settled(change); };
    db_upsert_replicated_ssh_connection(db(), c);
    db_upsert_replicated_ssh_credential(db(), k);
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshConnectionRemoved{c.id, std::nullopt}), t0_));
    ASSERT_TRUE(now_.apply_mutation(wire::StateMutation(mu::SshCredentialRemoved{k.id, std::nullopt}), t0_));

    auto needs = ssh_needs(*state_);
    run(replicate_ssh_connection_removal(needs, c.id, std::nullopt));
    run(replicate_ssh_credential_removal(needs, k.id, std::nullopt));
    EXPECT_FALSE(db_load_ssh_connection(db(), c.id));
    EXPECT_FALSE(db_load_ssh_credential_record(db(), k.id));
}

}  // namespace
}  // namespace velk::ssh
