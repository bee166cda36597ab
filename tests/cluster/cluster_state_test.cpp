// The conflict rules every node applies to its copy of the replicated state.
#include <gtest/gtest.h>

#include "cluster/cluster_state.hpp"

namespace velk::cluster {
namespace {

namespace sm = wire::state_mutation;
using namespace std::chrono_literals;

// A fixed instant. The state is handed the current time with each call, so the tests step through
// time windows by adding to t0 instead of waiting.
const SystemTime t0 = SystemTime(std::chrono::seconds(1'800'000'000));

// Sets only what the session rules compare: id, generation and owning node. Without an owner
// argument the session belongs to no node.
wire::SessionSnapshot session(Uuid id, std::uint64_t generation, std::optional<Uuid> owner = std::nullopt) {
    wire::SessionSnapshot s;
    s.info.id = id;
    s.generation = generation;
    s.node_id = owner;
    return s;
}

// For projects updated_at decides between two copies; the name only shows which copy was kept.
wire::Project project(Uuid id, std::string name, SystemTime updated) {
    wire::Project p;
    p.id = id;
    p.name = std::move(name);
    p.updated_at = updated;
    return p;
}

// The mark holds for 300 seconds: at 299 an older copy is still refused, at 300 even generation 1
// is stored over a removal at 5. Within the window only a higher generation gets in.
TEST(ClusterState, SessionRemovalMarkKeepsStaleCopiesOutForItsWindow) {
    struct Case {
        std::uint64_t removed_generation;
        std::uint64_t incoming_generation;
        std::chrono::seconds later;
        bool stored;
    } cases[] = {
        {5, 5, 10s, false},   // same generation: blocked
        {5, 4, 299s, false},  // older: blocked until the window ends
        {5, 6, 10s, true},    // newer: comes back and clears the mark
        {5, 1, 300s, true},   // the window is over
    };
    for (const auto& c : cases) {
        ClusterState state(Uuid::new_v4());
        const Uuid id = Uuid::new_v4();
        // The session has to be stored first: SessionRemoved carries just an id, so the generation
        // the mark covers comes from the stored copy.
        state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(id, c.removed_generation)}), t0);
        state.apply_mutation(wire::StateMutation(sm::SessionRemoved{id}), t0);
        EXPECT_FALSE(state.session(id));
        // The return value tells whether the copy was stored, while the version counts create,
        // remove and update alike, hence 3 in every case.
        const bool changed = state.apply_mutation(
            wire::StateMutation(sm::SessionUpdated{session(id, c.incoming_generation)}), t0 + c.later);
        EXPECT_EQ(state.session(id).has_value(), c.stored) << c.incoming_generation << " after " << c.later.count();
        EXPECT_EQ(changed, c.stored);
        // A blocked copy still counts as an application.
        EXPECT_EQ(state.version(), 3u);
    }
}

// A change with an equal updated_at replaces the stored record, but a snapshot has to be strictly
// later. So "tie" at t0 replaces "a", "snapshot tie" at t0 is ignored, and "snapshot later" at t0
// + 1s wins.
TEST(ClusterState, LaterRecordWinsAndTiesGoToChangesButNotToSnapshots) {
    ClusterState state(Uuid::new_v4());
    const Uuid id = Uuid::new_v4();
    EXPECT_TRUE(state.apply_mutation(wire::StateMutation(sm::ProjectCreated{project(id, "a", t0)}), t0));
    EXPECT_FALSE(state.apply_mutation(wire::StateMutation(sm::ProjectUpdated{project(id, "older", t0 - 1s)}), t0));
    EXPECT_TRUE(state.apply_mutation(wire::StateMutation(sm::ProjectUpdated{project(id, "tie", t0)}), t0));
    EXPECT_EQ(state.project(id)->name, "tie");

    wire::ReplicatedState snapshot;
    snapshot.projects[id] = project(id, "snapshot tie", t0);
    state.apply_snapshot(Uuid::new_v4(), snapshot, t0);
    EXPECT_EQ(state.project(id)->name, "tie");
    snapshot.projects[id] = project(id, "snapshot later", t0 + 1s);
    state.apply_snapshot(Uuid::new_v4(), snapshot, t0);
    EXPECT_EQ(state.project(id)->name, "snapshot later");
}

// Absence from a snapshot removes a session only if the sender owns it. Here "gone" is dropped,
// while "other", just as absent, stays because a third node owns it.
TEST(ClusterState, SnapshotIsTheSendersWholeListOfItsSessions) {
    const Uuid self = Uuid::new_v4(), sender = Uuid::new_v4(), third = Uuid::new_v4();
    ClusterState state(self);
    const Uuid kept = Uuid::new_v4(), gone = Uuid::new_v4(), other = Uuid::new_v4();
    for (auto [id, owner] : {std::pair{kept, sender}, std::pair{gone, sender}, std::pair{other, third}})
        state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(id, 7, owner)}), t0);

    wire::ReplicatedState snapshot;
    // Generation 8 is newer than the stored 7, so this is an ordinary update of the session that
    // stays.
    snapshot.sessions[kept] = session(kept, 8, sender);
    state.apply_snapshot(sender, snapshot, t0);
    EXPECT_TRUE(state.session(kept));
    EXPECT_FALSE(state.session(gone));
    EXPECT_TRUE(state.session(other));
    // The removal covers the generation it saw: the same copy cannot come back.
    EXPECT_FALSE(state.apply_mutation(wire::StateMutation(sm::SessionUpdated{session(gone, 7, sender)}), t0 + 1s));
    // A snapshot that claims to be our own removes nothing.
    state.apply_snapshot(self, wire::ReplicatedState{}, t0);
    EXPECT_TRUE(state.session(kept));
}

// A ghost is a session whose owner is this node but which the live test does not recognise. A
// peer's copy of one is not stored, and the copy already held goes as well.
TEST(ClusterState, PeerCopyOfASessionThisNodeOwnsButDoesNotRunIsAGhost) {
    const Uuid self = Uuid::new_v4();
    ClusterState state(self);
    const Uuid live = Uuid::new_v4(), dead = Uuid::new_v4();
    // Before the live set is known nothing is a ghost.
    EXPECT_TRUE(state.apply_peer_session_update(session(dead, 3, self), t0));
    EXPECT_TRUE(state.session(dead));
    // From here on ownership alone is not enough: "live" passes the test and is stored, "dead"
    // fails it.
    state.set_live_test([live](const Uuid& id) { return id == live; });
    state.apply_peer_session_update(session(live, 3, self), t0);
    state.apply_peer_session_update(session(dead, 4, self), t0);
    EXPECT_TRUE(state.session(live));
    EXPECT_FALSE(state.session(dead));
    // The mark takes generation 4 from the refused copy, not 3 from the one stored earlier, so the
    // peer's own copy is covered too.
    EXPECT_EQ(state.copy().removed_session_generations.at(dead), 4u);
}

TEST(ClusterState, RemovedChatStaysOutAndTransientLinesAreNotStored) {
    ClusterState state(Uuid::new_v4());
    wire::ChatRecord chat;
    chat.id = Uuid::new_v4();
    state.apply_mutation(wire::StateMutation(sm::ChatUpserted{chat}), t0);
    // Unlike a blocked session copy, a transient line leaves the version as it was.
    const auto before = state.version();
    wire::ChatTranscriptEntry line{Uuid::new_v4(), t0, R"({"type":"item.updated","x":1})"};
    EXPECT_FALSE(state.apply_mutation(wire::StateMutation(sm::ChatLineAppended{chat.id, line, std::nullopt}), t0));
    EXPECT_EQ(state.version(), before);
    // A line that cannot be parsed as JSON is not taken for a transient one; it is stored like any
    // other.
    line.line = "not json";
    EXPECT_TRUE(state.apply_mutation(wire::StateMutation(sm::ChatLineAppended{chat.id, line, std::string("c1")}), t0));
    // Appending the same entry again adds nothing.
    state.apply_mutation(wire::StateMutation(sm::ChatLineAppended{chat.id, line, std::nullopt}), t0);
    // The second append carried no conversation id, and that leaves "c1" in place.
    EXPECT_EQ(state.copy().chats.at(chat.id).transcript.size(), 1u);
    EXPECT_EQ(state.copy().chats.at(chat.id).conversation_id, "c1");

    state.apply_mutation(wire::StateMutation(sm::ChatRemoved{chat.id, t0}), t0);
    // An hour is far beyond the 300 seconds a session's mark lasts, yet the same chat is still
    // kept out.
    state.apply_mutation(wire::StateMutation(sm::ChatUpserted{chat}), t0 + 1h);
    EXPECT_FALSE(state.copy().chats.contains(chat.id));
}

}  // namespace
}  // namespace velk::cluster
