// The document and asset rows a cluster member keeps for the replicated state: a peer's snapshot
// and a peer's change, through the real registered hooks on real SQLite.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_docs/doc_fixtures.hpp"
#include "daemon/agent_docs/agent_doc_row_writes.hpp"
#include "daemon/agent_docs/agent_doc_store.hpp"
#include "daemon/agent_docs/replication.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/db/database.hpp"
#include "replication/cluster_state.hpp"
#include "support/fake_cluster_link.hpp"
#include "support/row_writes.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_daemon_state.hpp"
#include "util/time.hpp"
#include "wire/cluster.hpp"
#include "wire/state_mutation.hpp"

namespace velk::agent_docs {
namespace {

namespace asio = boost::asio;
namespace mu = wire::state_mutation;

void run(asio::awaitable<void> task) { test::run_awaitable(std::move(task)); }
// A snapshot's part, run to its end; what it noted is left to the caller.
void run(asio::awaitable<SnapshotNoted> task) { test::run_awaitable(std::move(task)); }

wire::AgentDocRecord doc(const std::string& content, SystemTime at) {
    wire::AgentDocRecord d;
    d.id = Uuid::new_v4();
    d.scope = user_scope();
    d.targets = {wire::AgentDocTarget{"claude", "CLAUDE.md", content, true}};
    d.created_at = d.updated_at = at;
    return d;
}

wire::AgentAssetRecord asset(const std::string& path, SystemTime at) {
    wire::AgentAssetRecord a;
    a.id = Uuid::new_v4();
    a.scope = user_scope();
    a.kind = wire::AgentAssetKind::Skill;
    a.rel_path = path;
    a.content = "# " + path;
    a.created_at = a.updated_at = at;
    return a;
}

class AgentDocReplicationTest : public ::testing::Test {
protected:
    AgentDocReplicationTest() {
        state_->database = db::Database::open(dir_.path() / "data.sqlite3");
        state_->cluster = link_;
        link_->settle = [this](const wire::StateMutation& change) { return now_.settled(change); };
        register_agent_doc_replication(records_, needs_from(state_, agent_doc_needs));
    }
    void apply_snapshot(const wire::ReplicatedState& merged) {
        const SnapshotMerge merge{
            std::make_shared<const wire::ReplicatedState>(merged), {std::shared_ptr<void>(), &now_}, true};
        for (const auto& apply : records_.snapshots()) run(apply(merge));
    }
    void apply(wire::StateMutation change) { ASSERT_TRUE(now_.apply_mutation(change, t0_)); }
    db::Database& db() { return *state_->database; }

    velk::test::TempDir dir_;
    std::shared_ptr<rpc::DaemonState> state_ = velk::test::test_daemon_state();
    std::shared_ptr<velk::test::FakeClusterLink> link_ = std::make_shared<velk::test::FakeClusterLink>();
    ReplicatedRecords records_;
    replication::ClusterState now_{Uuid::new_v4()};
    const SystemTime t0_ = now_utc();
};

// The apply copied the state before another peer's merge removed a document and an asset: its
// store must not write them back after their removal, or this node keeps them for good.
TEST_F(AgentDocReplicationTest, ARecordRemovedWhileASnapshotWasAppliedIsNotStored) {
    const auto d = doc("gone", t0_);
    const auto a = asset("skills/gone.md", t0_);
    wire::ReplicatedState copied;
    copied.agent_docs[d.id] = d;
    copied.agent_assets[a.id] = a;
    apply(wire::StateMutation(mu::AgentDocUpserted{d}));
    apply(wire::StateMutation(mu::AgentAssetUpserted{a}));
    apply(wire::StateMutation(mu::AgentDocRemoved{d.id, std::nullopt}));
    apply(wire::StateMutation(mu::AgentAssetRemoved{a.id, std::nullopt}));

    apply_snapshot(copied);
    EXPECT_FALSE(db_load_agent_doc(db(), d.id));
    EXPECT_FALSE(db_load_agent_asset(db(), a.id));
}

// A snapshot mostly repeats what is stored: only what it changes is written. A change that waited
// for a record removed meanwhile does not bring it back.
TEST_F(AgentDocReplicationTest, OnlyWhatTheStateChangedIsWritten) {
    const auto same = doc("same", t0_);
    auto edited = doc("before", t0_);
    const auto same_asset = asset("skills/same.md", t0_);
    db_upsert_agent_doc(db(), same);
    db_upsert_agent_doc(db(), edited);
    db_upsert_agent_asset(db(), same_asset);
    edited.targets[0].content = "after";
    edited.updated_at = t0_ + std::chrono::seconds(1);
    const auto removed = doc("removed", t0_);
    for (const auto& d : {same, edited, removed}) apply(wire::StateMutation(mu::AgentDocUpserted{d}));
    apply(wire::StateMutation(mu::AgentAssetUpserted{same_asset}));
    apply(wire::StateMutation(mu::AgentDocRemoved{removed.id, std::nullopt}));
    velk::test::RowWrites docs(db(), "agent_docs");
    velk::test::RowWrites assets(db(), "agent_assets");

    apply_snapshot(now_.copy());
    run((*records_.change(wire::StateMutation::Kind::AgentDocUpserted))(
        wire::StateMutation(mu::AgentDocUpserted{removed})));
    EXPECT_EQ(docs.ids(), std::vector<std::string>{edited.id.to_string()});
    EXPECT_TRUE(assets.ids().empty());
    EXPECT_EQ(db_load_agent_doc(db(), edited.id)->targets.at(0).content, "after");
    EXPECT_FALSE(db_load_agent_doc(db(), removed.id));
}

// A delete served here: a peer's snapshot stored while the removal was on its way to the state
// wrote the document and the asset back. Once the state has the removal, their rows go again.
TEST_F(AgentDocReplicationTest, RowsASnapshotWroteBackBeforeALocalRemovalReachedTheStateGo) {
    const auto d = doc("deleted-here", t0_);
    const auto a = asset("skills/deleted-here.md", t0_);
    apply(wire::StateMutation(mu::AgentDocUpserted{d}));
    apply(wire::StateMutation(mu::AgentAssetUpserted{a}));
    db_upsert_agent_doc(db(), d);
    db_upsert_agent_asset(db(), a);
    apply(wire::StateMutation(mu::AgentDocRemoved{d.id, std::nullopt}));
    apply(wire::StateMutation(mu::AgentAssetRemoved{a.id, std::nullopt}));

    run(replicate_agent_doc_removal(*link_, db(), std::make_shared<agent_docs::AgentDocRowWrites>(), d.id));
    run(replicate_agent_asset_removal(*link_, db(), std::make_shared<agent_docs::AgentDocRowWrites>(), a.id));
    EXPECT_FALSE(db_load_agent_doc(db(), d.id));
    EXPECT_FALSE(db_load_agent_asset(db(), a.id));
}

}  // namespace
}  // namespace velk::agent_docs
