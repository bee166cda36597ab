// What the manager publishes to the cluster state: owner, generation and removals.
#include <mutex>

#include "daemon/core/cluster_sessions.hpp"
#include "session_fixture.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::test {
namespace {

// Stands in for the cluster node, which lives in the cluster subsystem: it records what it is
// handed and answers from a map of stored snapshots.
class RecordingCluster : public ClusterLink, public ClusterSessions {
public:
    Uuid id = Uuid::new_v4();
    // The methods below take it around each use of the three containers, since the manager may
    // call them from a runtime thread while a test reads.
    std::mutex mutex;
    std::vector<wire::StateMutation> applied;
    std::map<Uuid, wire::SessionSnapshot> stored;
    std::vector<Uuid> claim_broadcasts;

    Uuid node_id() const override { return id; }
    boost::asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation m) override {
        // The lock is held to the end of the coroutine, which is sound only while the body never
        // suspends: with a co_await under it, the coroutine could resume on another thread and
        // unlock there. The two lookups below keep to the same rule.
        std::lock_guard lock(mutex);
        applied.push_back(std::move(m));
        co_return;
    }
    boost::asio::awaitable<std::optional<wire::SessionSnapshot>> state_session_snapshot(Uuid sid) override {
        std::lock_guard lock(mutex);
        auto it = stored.find(sid);
        if (it == stored.end()) co_return std::nullopt;
        co_return it->second;
    }
    boost::asio::awaitable<SessionOwner> state_session_owner(Uuid sid) override {
        std::lock_guard lock(mutex);
        auto it = stored.find(sid);
        // Three answers are kept apart: an id that is not stored gives the default owner, a
        // snapshot without a node gives no_owner, and one with a node gives that node.
        if (it == stored.end()) co_return SessionOwner{};
        if (!it->second.node_id) co_return SessionOwner{SessionOwner::Kind::no_owner, {}};
        co_return SessionOwner{SessionOwner::Kind::node, *it->second.node_id};
    }
    // A claim's release: both claim fields absent.
    bool broadcast_to_peers(const wire::PeerMessage& message) override {
        const auto* claim = message.get_if<wire::peer_message::PeerSessionClaimed>();
        // Other messages, and claims with either field set, are accepted without being recorded,
        // so claim_broadcasts holds releases alone.
        if (!claim || claim->claimed_by || claim->claim_id) return true;
        std::lock_guard lock(mutex);
        claim_broadcasts.push_back(claim->session_id);
        return true;
    }
};

class Replication : public SessionFixture {
protected:
    std::shared_ptr<RecordingCluster> cluster_ = std::make_shared<RecordingCluster>();
};

TEST_F(Replication, StandaloneNodePublishesNothingAndOwnsEverything) {
    auto info = start_shell();
    EXPECT_TRUE(run(manager_->ownership().owned_here(info.id)));
    // Without a link there is no other node to ask, so even an id that no session has counts as
    // owned here.
    EXPECT_TRUE(run(manager_->ownership().owned_here(Uuid::new_v4())));
    EXPECT_TRUE(cluster_->applied.empty());
}

TEST_F(Replication, CreatedSessionsNameThisNodeWithRisingGenerations) {
    // Taken before the new manager is made, so it is a lower bound for the generations. With a
    // start of 1000 the first session must get 1001 or more, and the second exactly one above the
    // first.
    const auto start_ms = static_cast<std::uint64_t>(unix_millis(now_utc()));
    manager_ = make_manager(db_);  // its generations start at its creation time
    manager_->ownership().set_link(cluster_);
    auto a = start_shell();
    auto b = start_shell();
    // Each spawn publishes one mutation, and it has been applied by the time start_shell returns.
    ASSERT_EQ(cluster_->applied.size(), 2u);
    auto* first = cluster_->applied[0].get_if<wire::state_mutation::SessionCreated>();
    auto* second = cluster_->applied[1].get_if<wire::state_mutation::SessionCreated>();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->session.info.id, a.id);
    EXPECT_EQ(first->session.node_id, cluster_->id);
    // The owner travels in the snapshot's own node_id; the one inside info stays unset.
    EXPECT_FALSE(first->session.info.node_id);
    EXPECT_GT(first->session.generation, start_ms);
    EXPECT_EQ(second->session.generation, first->session.generation + 1);
    EXPECT_EQ(second->session.info.id, b.id);
}

TEST_F(Replication, UpdateOfASessionNotLiveHereKeepsTheStoredOwnerAndGeneration) {
    manager_->ownership().set_link(cluster_);
    auto info = start_shell("sh -c 'exit 0'");
    ASSERT_TRUE(wait_until([&] { return manager_->lookups().get_session(info.id)->view().exited; }));
    // Process gone and handle released: no longer live here.
    manager_->lookups().get_session(info.id)->change([](sessions::SessionState& st) { st.pty.reset(); });
    const Uuid other = Uuid::new_v4();
    {
        std::lock_guard lock(cluster_->mutex);
        wire::SessionSnapshot stored;
        stored.node_id = other;
        stored.generation = 77;
        cluster_->stored[info.id] = stored;
        // Drops what the start and the exit published, so that only the update made by set_tags is
        // looked at.
        cluster_->applied.clear();
    }
    run(manager_->records().set_tags(info.id, {"t"}));
    std::lock_guard lock(cluster_->mutex);
    std::optional<wire::SessionSnapshot> update;
    for (auto& m : cluster_->applied) {
        // The last update wins if there are several; other kinds of mutation are passed over.
        if (auto* u = m.get_if<wire::state_mutation::SessionUpdated>()) update = u->session;
    }
    ASSERT_TRUE(update);
    // 77 and the other node come from the stored snapshot. Publishing this node's own id instead
    // would take the session away from its owner over a mere change of tags.
    EXPECT_EQ(update->generation, 77u);
    EXPECT_EQ(update->node_id, other);
    EXPECT_EQ(update->info.tags, std::vector<std::string>{"t"});
    EXPECT_TRUE(update->output_history.empty());
}

TEST_F(Replication, KillPublishesTheRemovalEvenForAnUnknownId) {
    manager_->ownership().set_link(cluster_);
    const Uuid unknown = Uuid::new_v4();
    // The kill must not throw for an id this node never had: the removal goes out all the same, as
    // exactly one mutation.
    run(manager_->lifecycle().kill(unknown));
    ASSERT_EQ(cluster_->applied.size(), 1u);
    auto* removed = cluster_->applied[0].get_if<wire::state_mutation::SessionRemoved>();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->session_id, unknown);
}

TEST_F(Replication, MirrorOfAnotherNodesSessionIsNotOwnedHere) {
    manager_->ownership().set_link(cluster_);
    // A shell really runs here, yet the stored owner decides: only node_id changes between the two
    // checks, and the answer changes with it.
    auto info = start_shell();
    {
        std::lock_guard lock(cluster_->mutex);
        wire::SessionSnapshot stored;
        stored.node_id = Uuid::new_v4();
        cluster_->stored[info.id] = stored;
    }
    EXPECT_FALSE(run(manager_->ownership().owned_here(info.id)));
    {
        std::lock_guard lock(cluster_->mutex);
        cluster_->stored[info.id].node_id = cluster_->id;
    }
    EXPECT_TRUE(run(manager_->ownership().owned_here(info.id)));
}

TEST_F(Replication, ReleasedClaimsAreBroadcastAndRepublished) {
    manager_->ownership().set_link(cluster_);
    auto info = start_shell();
    claim(info.id, "c1");
    // Forgets the mutations of the start and the claim, so the one counted below is the release's.
    cluster_->applied.clear();
    auto released = run(manager_->input().release_connection_claims("c1"));
    EXPECT_EQ(released, std::vector<Uuid>{info.id});
    EXPECT_EQ(cluster_->claim_broadcasts, std::vector<Uuid>{info.id});
    ASSERT_EQ(cluster_->applied.size(), 1u);
    auto* u = cluster_->applied[0].get_if<wire::state_mutation::SessionUpdated>();
    ASSERT_TRUE(u);
    // The republished record carries no claim any more and still names this node as owner.
    EXPECT_FALSE(u->session.info.claim_id);
    EXPECT_EQ(u->session.node_id, cluster_->id);
}

TEST_F(Replication, MirrorsOfOtherNodesSessionsComeAndGo) {
    manager_->ownership().set_link(cluster_);
    wire::SessionSnapshot remote;
    remote.info.id = Uuid::new_v4();
    remote.info.mode = wire::SessionMode::Pty;
    remote.info.name = "remote";
    remote.info.claimed_by = "app";
    remote.info.claim_id = "c9";
    remote.output_history = {"one", "two"};
    remote.node_id = Uuid::new_v4();
    run(manager_->mirrors().apply_replicated(remote));
    EXPECT_FALSE(manager_->lookups().is_local_live_session(remote.info.id));
    // The mirror can be read by its id, but it is neither live here nor listed.
    EXPECT_TRUE(manager_->lookups().list().empty());
    // The history entries are joined with nothing between them.
    EXPECT_EQ(manager_->lookups().output_text(remote.info.id, 100), "onetwo");
    manager_->lookups().get_session(remote.info.id)->read([](const sessions::SessionState& st) {
        // The connection is taken from claim_id, c9, and not from the claimant's name, app.
        EXPECT_EQ(st.claimed_by_connection, "c9");
        EXPECT_FALSE(st.is_local);
    });

    // A snapshot naming this node for a session it does not have is a ghost: nothing is made.
    wire::SessionSnapshot ghost = remote;
    ghost.info.id = Uuid::new_v4();
    ghost.node_id = cluster_->id;
    run(manager_->mirrors().apply_replicated(ghost));
    EXPECT_THROW(manager_->lookups().get_session(ghost.info.id), Error);

    using Drop = sessions::SessionMirrors::Drop;
    auto live = start_shell();
    // A live session is refused, so a drop meant for mirrors cannot end a program that runs here.
    // Dropping the same mirror twice is harmless and tells the second time that nothing was there.
    EXPECT_EQ(manager_->mirrors().drop_replicated_session_mirror(live.id), Drop::refused);
    EXPECT_EQ(manager_->mirrors().drop_replicated_session_mirror(remote.info.id), Drop::dropped);
    EXPECT_EQ(manager_->mirrors().drop_replicated_session_mirror(remote.info.id), Drop::not_present);
}

TEST_F(Replication, UpdateOfALiveLocalSessionKeepsItsOwnHistory) {
    manager_->ownership().set_link(cluster_);
    auto info = start_shell("sh -c 'echo local-line; sleep 1000'");
    ASSERT_TRUE(output_contains(info.id, "local-line"));
    wire::SessionSnapshot update;
    // Starts from the session's own info, so the name and the history are all that the snapshot
    // changes.
    update.info = info;
    update.info.name = "renamed";
    update.output_history = {"remote-history"};
    run(manager_->mirrors().apply_replicated(update));
    manager_->lookups().get_session(info.id)->read([](const sessions::SessionState& st) {
        EXPECT_EQ(st.info.name, "renamed");
        // The new name is taken over but the snapshot's history is not, because the running
        // session has its own output.
        EXPECT_TRUE(st.history_lines.empty());
    });
}

TEST_F(Replication, ReassertAnnouncesLiveSessionsTheStateGivesToAnotherNode) {
    // Started before the link is set, so its creation is not published and the single mutation
    // counted below is the reassertion.
    auto info = start_shell();
    run(manager_->mirrors().reassert_owned_sessions());  // standalone: nothing to do
    manager_->ownership().set_link(cluster_);
    {
        std::lock_guard lock(cluster_->mutex);
        wire::SessionSnapshot stored;
        stored.node_id = Uuid::new_v4();
        cluster_->stored[info.id] = stored;
    }
    run(manager_->mirrors().reassert_owned_sessions());
    std::lock_guard lock(cluster_->mutex);
    ASSERT_EQ(cluster_->applied.size(), 1u);
    auto* u = cluster_->applied[0].get_if<wire::state_mutation::SessionUpdated>();
    ASSERT_TRUE(u);
    // The live session wins over the stored owner: an update naming this node goes out.
    EXPECT_EQ(u->session.info.id, info.id);
    EXPECT_EQ(u->session.node_id, cluster_->id);
}

}  // namespace
}  // namespace velk::test
