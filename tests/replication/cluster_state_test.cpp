// The conflict rules every node applies to its copy of the replicated state.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "replication/cluster_state.hpp"

namespace velk::replication {
namespace {

namespace sm = wire::state_mutation;
using namespace std::chrono_literals;

const SystemTime t0 = SystemTime(std::chrono::seconds(1'800'000'000));

wire::SessionSnapshot session(Uuid id, std::uint64_t generation, std::optional<Uuid> owner = std::nullopt) {
    wire::SessionSnapshot s;
    s.info.id = id;
    s.generation = generation;
    s.node_id = owner;
    return s;
}

wire::Project project(Uuid id, std::string name, SystemTime updated) {
    wire::Project p;
    p.id = id;
    p.name = std::move(name);
    p.updated_at = updated;
    return p;
}

// A monotonic clock the test moves.
struct TestSteadyClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
        std::make_shared<std::chrono::steady_clock::time_point>();
    SteadyClock clock() const {
        return [at = at] { return *at; };
    }
};

// The window runs on the monotonic clock: a step of the wall clock, either way, neither ends it
// nor stretches it.
TEST(ClusterState, SessionRemovalMarkKeepsStaleCopiesOutForItsWindow) {
    struct Case {
        std::uint64_t removed_generation;
        std::uint64_t incoming_generation;
        std::chrono::seconds later;      // on the monotonic clock
        std::chrono::seconds wall_step;  // of the wall clock, meanwhile
        bool stored;
    } cases[] = {
        {5, 5, 10s, 0s, false},      // same generation: blocked
        {5, 4, 299s, 0s, false},     // older: blocked until the window ends
        {5, 6, 10s, 0s, true},       // newer: comes back and clears the mark
        {5, 1, 300s, 0s, true},      // the window is over
        {5, 4, 10s, 3600s, false},   // the wall clock jumped ahead: still blocked
        {5, 4, 300s, -3600s, true},  // set back: the window is over all the same
    };
    for (const auto& c : cases) {
        TestSteadyClock steady;
        ClusterState state(Uuid::new_v4(), steady.clock());
        const Uuid id = Uuid::new_v4();
        state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(id, c.removed_generation)}), t0);
        state.apply_mutation(wire::StateMutation(sm::SessionRemoved{id}), t0);
        EXPECT_FALSE(state.session(id));
        *steady.at += c.later;
        const SystemTime now = t0 + c.later + c.wall_step;
        // Any change made then ends the marks whose window is over, and only those.
        state.apply_mutation(wire::StateMutation(sm::ProjectCreated{project(Uuid::new_v4(), "other", now)}), now);
        const bool changed =
            state.apply_mutation(wire::StateMutation(sm::SessionUpdated{session(id, c.incoming_generation)}), now);
        EXPECT_EQ(state.session(id).has_value(), c.stored)
            << c.incoming_generation << " after " << c.later.count() << " s, wall stepped " << c.wall_step.count();
        EXPECT_EQ(changed, c.stored);
        // A blocked copy still counts as an application.
        EXPECT_EQ(state.version(), 4u);
    }
}

TEST(ClusterState, ARemovalRepeatedAfterTheSessionIsGoneKeepsStaleCopiesOut) {
    ClusterState state(Uuid::new_v4());
    const Uuid id = Uuid::new_v4();
    state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(id, 5)}), t0);
    state.apply_mutation(wire::StateMutation(sm::SessionRemoved{id}), t0);
    // The owner tells of the removal again, as it does of a ghost a thawed member still lists.
    state.apply_mutation(wire::StateMutation(sm::SessionRemoved{id}), t0 + 1s);
    EXPECT_FALSE(state.apply_mutation(wire::StateMutation(sm::SessionUpdated{session(id, 4)}), t0 + 2s));
    wire::ReplicatedState stale;
    stale.sessions[id] = session(id, 5);
    state.apply_snapshot(Uuid::new_v4(), stale, t0 + 3s);
    EXPECT_FALSE(state.session(id));
    // A later generation of the session is still let in.
    EXPECT_TRUE(state.apply_mutation(wire::StateMutation(sm::SessionUpdated{session(id, 6)}), t0 + 4s));
}

// The mark covers the copy this node held when told; other members may hold later ones (a member
// thawed from SIGSTOP, or one whose updates reached it and not us), and only the owner's count.
TEST(ClusterState, OnlyTheOwnersLaterCopyOfARemovedSessionLiftsItsMark) {
    ClusterState state(Uuid::new_v4());
    const Uuid owner = Uuid::new_v4(), member = Uuid::new_v4(), id = Uuid::new_v4();
    state.apply_peer_session_update(session(id, 5, owner), owner, t0);
    state.apply_mutation(wire::StateMutation(sm::SessionRemoved{id}), t0);
    EXPECT_FALSE(state.apply_peer_session_update(session(id, 9, owner), member, t0 + 1s));
    wire::ReplicatedState thawed;
    thawed.sessions[id] = session(id, 9, owner);
    state.apply_snapshot(member, thawed, t0 + 2s);
    EXPECT_FALSE(state.session(id));
    state.apply_snapshot(owner, thawed, t0 + 3s);
    EXPECT_TRUE(state.session(id));
}

// Only its owner ends a session it runs: a removal the owner sent keeps every later copy of the
// owner's out, here and on a member given this node's snapshot (the last change of a run that
// died can arrive after the new run said the session died with it). A removal made here or sent
// by another member still yields to the owner's later copy, the owner's answer to a removal of a
// session it runs.
TEST(ClusterState, ARemovalTheOwnerSentKeepsOutEveryLaterCopyOfTheOwners) {
    const Uuid self = Uuid::new_v4(), owner = Uuid::new_v4(), member = Uuid::new_v4();
    const struct {
        const char* sender;
        Uuid from;
        bool lifted;
    } cases[] = {{"the owner", owner, false}, {"another member", member, true}, {"this node", self, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        const Uuid id = Uuid::new_v4();
        ClusterState state(self);
        state.apply_peer_session_update(session(id, 5, owner), owner, t0);
        state.apply_peer_mutation(wire::StateMutation(sm::SessionRemoved{id}), c.from, t0);
        EXPECT_FALSE(state.session(id));
        ClusterState relayed(Uuid::new_v4());
        relayed.apply_snapshot(self, state.copy(), t0 + 1s);
        wire::ReplicatedState later;
        later.sessions[id] = session(id, 7, owner);
        for (ClusterState* s : {&state, &relayed}) {
            EXPECT_EQ(s->apply_peer_session_update(session(id, 6, owner), owner, t0 + 2s), c.lifted);
            s->apply_snapshot(owner, later, t0 + 3s);
            EXPECT_EQ(s->session(id).has_value(), c.lifted);
        }
    }
}

// Only the owner stamps generations, as it takes each copy. A member's copy of an earlier one (a
// member thawed from SIGSTOP sends its snapshot as it links again) would undo what the owner
// changed meanwhile, on every node it reaches, until the owner changes the session again; so
// would the owner's own earlier copy, sent as a later change was.
TEST(ClusterState, ACopyOfAnEarlierGenerationDoesNotUndoTheOwnersLaterOne) {
    const Uuid owner = Uuid::new_v4(), member = Uuid::new_v4();
    struct Case {
        bool from_owner;
        bool by_snapshot;
        std::uint64_t generation;
        bool replaces;
    } cases[] = {
        {false, true, 4, false}, {false, false, 4, false},  // a member's earlier copy
        {false, true, 5, true},  {false, false, 6, true},   // the same or a later one
        {true, true, 4, false},  {true, false, 4, false},   // the owner's own earlier copy
        {true, true, 5, true},   {true, false, 6, true},    // the owner's same or later one
    };
    for (const auto& c : cases) {
        ClusterState state(Uuid::new_v4());
        const Uuid id = Uuid::new_v4();
        auto held = session(id, 5, owner);
        held.info.name = "held";
        state.apply_peer_session_update(held, owner, t0);
        auto incoming = session(id, c.generation, owner);
        incoming.info.name = "incoming";
        const Uuid from = c.from_owner ? owner : member;
        if (c.by_snapshot) {
            wire::ReplicatedState snapshot;
            snapshot.sessions[id] = incoming;
            state.apply_snapshot(from, snapshot, t0 + 1s);
        } else {
            EXPECT_EQ(state.apply_peer_session_update(incoming, from, t0 + 1s), c.replaces);
        }
        EXPECT_EQ(state.session(id)->info.name, c.replaces ? "incoming" : "held")
            << "owner " << c.from_owner << " snapshot " << c.by_snapshot << " generation " << c.generation;
    }
}

TEST(ClusterState, ASnapshotsSessionRemovalMarksHoldHereWhateverTheSendersClock) {
    for (const auto skew : {-3600s, 0s, 3600s}) {
        ClusterState state(Uuid::new_v4());
        const Uuid owner = Uuid::new_v4(), other = Uuid::new_v4(), held = Uuid::new_v4(), stale = Uuid::new_v4();
        state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(held, 5, owner)}), t0);
        // A member that is not the owner tells of both removals, stamped by its own clock.
        wire::ReplicatedState marks;
        for (const auto& id : {held, stale}) {
            marks.removed_sessions[id] = t0 + skew;
            marks.removed_session_generations[id] = 5;
        }
        state.apply_snapshot(other, marks, t0);
        EXPECT_FALSE(state.session(held)) << skew.count();
        // A member that had not heard of the removal yet still lists the session.
        wire::ReplicatedState late;
        late.sessions[stale] = session(stale, 5, owner);
        state.apply_snapshot(other, late, t0 + 2s);
        EXPECT_FALSE(state.session(stale)) << skew.count();
    }
}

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

TEST(ClusterState, MergedListingGivesOwnersAndAddsWhatThisNodeDoesNotList) {
    ClusterState state(Uuid::new_v4());
    const Uuid peer = Uuid::new_v4(), self = Uuid::new_v4();
    // Many sessions, so that the listed and the state's orders differ; every third is the
    // peer's and not listed here, every fifth listed one has no owner in the state.
    std::vector<Uuid> listed;
    std::vector<Uuid> theirs;
    for (int i = 0; i < 60; ++i) {
        const Uuid id = Uuid::new_v4();
        if (i % 3 == 0) {
            state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(id, 1, peer)}), t0);
            theirs.push_back(id);
            continue;
        }
        state.apply_mutation(
            wire::StateMutation(sm::SessionCreated{session(id, 1, i % 5 == 0 ? std::nullopt : std::optional(self))}),
            t0);
        listed.push_back(id);
    }
    listed.push_back(Uuid::new_v4());  // only here

    std::vector<std::optional<Uuid>> owners;
    std::vector<wire::SessionInfo> others;
    state.merge_session_records(listed, owners, others);
    ASSERT_EQ(owners.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto snapshot = state.session(listed[i]);
        EXPECT_EQ(owners[i], snapshot ? snapshot->node_id : std::nullopt);
    }
    std::vector<Uuid> added;
    for (const auto& info : others) {
        EXPECT_EQ(info.node_id, peer);
        added.push_back(info.id);
    }
    EXPECT_TRUE(std::is_sorted(added.begin(), added.end()));
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(added, theirs);
}

TEST(ClusterState, SnapshotIsTheSendersWholeListOfItsSessions) {
    const Uuid self = Uuid::new_v4(), sender = Uuid::new_v4(), third = Uuid::new_v4();
    ClusterState state(self);
    const Uuid kept = Uuid::new_v4(), gone = Uuid::new_v4(), other = Uuid::new_v4();
    for (auto [id, owner] : {std::pair{kept, sender}, std::pair{gone, sender}, std::pair{other, third}})
        state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(id, 7, owner)}), t0);

    wire::ReplicatedState snapshot;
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

// The generations the earlier run of a restarted owner stamped (5 to 7 below) are at most the
// start of the new run's.
constexpr std::uint64_t kEarlierRuns = 100;

// A session that died with an earlier run of its owner never runs again: the owner's mark of it
// keeps out every later copy of that run, the owner's own too, here and on each member whose
// snapshot of the owner brings the mark (the dead process's last writes can arrive after it).
TEST(ClusterState, ASessionThatDiedWithAnEarlierRunStaysOutWhateverItsGeneration) {
    const Uuid owner = Uuid::new_v4(), member = Uuid::new_v4(), id = Uuid::new_v4();
    ClusterState restarted(owner);
    restarted.remove_dead_session(id, t0, kEarlierRuns);
    ClusterState told(member);
    told.apply_peer_session_update(session(id, 5, owner), owner, t0);
    told.apply_snapshot(owner, restarted.copy(), t0 + 1s);
    EXPECT_FALSE(told.session(id));
    ClusterState relayed(Uuid::new_v4());
    relayed.apply_snapshot(member, told.copy(), t0 + 2s);
    for (ClusterState* state : {&restarted, &told, &relayed}) {
        EXPECT_FALSE(state->apply_peer_session_update(session(id, 6, owner), owner, t0 + 3s));
        wire::ReplicatedState late;
        late.sessions[id] = session(id, 7, owner);
        state->apply_snapshot(owner, late, t0 + 4s);
        EXPECT_FALSE(state->session(id));
    }
}

// The new run starts the session again under its id (a team member): its copies pass the mark,
// on the owner, on a member that held the earlier run's copy and on one that only heard of the
// mark from that member, while the earlier run's stay out where the mark still stands.
TEST(ClusterState, ASessionStartedAgainByTheNewRunPassesTheEarlierRunsMark) {
    const Uuid owner = Uuid::new_v4(), member = Uuid::new_v4(), id = Uuid::new_v4();
    ClusterState restarted(owner);
    restarted.remove_dead_session(id, t0, kEarlierRuns);
    ClusterState told(member);
    told.apply_peer_session_update(session(id, 5, owner), owner, t0);
    told.apply_snapshot(owner, restarted.copy(), t0 + 1s);
    ClusterState relayed(Uuid::new_v4());
    relayed.apply_snapshot(member, told.copy(), t0 + 2s);
    EXPECT_FALSE(relayed.apply_peer_session_update(session(id, 7, owner), owner, t0 + 2s));

    EXPECT_TRUE(restarted.apply_mutation(wire::StateMutation(sm::SessionCreated{session(id, kEarlierRuns + 1, owner)}),
                                         t0 + 3s));
    told.apply_snapshot(owner, restarted.copy(), t0 + 4s);
    EXPECT_TRUE(relayed.apply_peer_session_update(session(id, kEarlierRuns + 2, owner), owner, t0 + 4s));
    for (ClusterState* state : {&restarted, &told, &relayed}) {
        const auto held = state->session(id);
        ASSERT_TRUE(held);
        EXPECT_GT(held->generation, kEarlierRuns);
        EXPECT_FALSE(state->copy().removed_sessions.contains(id));
    }
}

TEST(ClusterState, PeerCopyOfASessionThisNodeOwnsButDoesNotRunIsAGhost) {
    const Uuid self = Uuid::new_v4();
    ClusterState state(self);
    const Uuid live = Uuid::new_v4(), dead = Uuid::new_v4();
    // Before the live set is known nothing is a ghost.
    EXPECT_TRUE(state.apply_peer_session_update(session(dead, 3, self), Uuid::new_v4(), t0));
    EXPECT_TRUE(state.session(dead));
    state.set_live_test([live](const Uuid& id) { return id == live; });
    state.apply_peer_session_update(session(live, 3, self), Uuid::new_v4(), t0);
    state.apply_peer_session_update(session(dead, 4, self), Uuid::new_v4(), t0);
    EXPECT_TRUE(state.session(live));
    EXPECT_FALSE(state.session(dead));
    EXPECT_EQ(state.copy().removed_session_generations.at(dead), 4u);
}

TEST(ClusterState, WhatARemovedMemberOwnedLeavesAndStaysOutUntilItIsReadmitted) {
    const Uuid removed = Uuid::new_v4(), other = Uuid::new_v4();
    ClusterState state(Uuid::new_v4());
    const Uuid its_session = Uuid::new_v4(), their_session = Uuid::new_v4(), its_project = Uuid::new_v4();
    state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(its_session, 1, removed)}), t0);
    state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(their_session, 1, other)}), t0);
    auto owned = project(its_project, "its", t0);
    owned.node_id = removed;
    state.apply_mutation(wire::StateMutation(sm::ProjectCreated{owned}), t0);

    const auto removals = state.remove_member(removed, t0 + 1s);
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_EQ(removals[0].get_if<sm::SessionRemoved>()->session_id, its_session);
    EXPECT_EQ(removals[1].get_if<sm::ProjectDeleted>()->project_id, its_project);
    EXPECT_FALSE(state.session(its_session));
    EXPECT_FALSE(state.project(its_project));
    EXPECT_TRUE(state.session(their_session));

    // Its copies come back by no road: a change, a newer change long after, a snapshot.
    auto newer = session(its_session, 9, removed);
    EXPECT_FALSE(state.apply_mutation(wire::StateMutation(sm::SessionUpdated{newer}), t0 + 1h));
    owned.updated_at = t0 + 1h;
    EXPECT_FALSE(state.apply_mutation(wire::StateMutation(sm::ProjectUpdated{owned}), t0 + 1h));
    const Uuid later_session = Uuid::new_v4();
    wire::ReplicatedState snapshot;
    snapshot.sessions[later_session] = session(later_session, 1, removed);
    snapshot.projects[its_project] = owned;
    state.apply_snapshot(other, snapshot, t0 + 1h);
    EXPECT_FALSE(state.session(later_session));
    EXPECT_FALSE(state.project(its_project));

    // Adopted again, it is a member like any other.
    state.readmit_members();
    EXPECT_TRUE(
        state.apply_mutation(wire::StateMutation(sm::SessionCreated{session(later_session, 1, removed)}), t0 + 1h));
}

TEST(ClusterState, RemovedChatStaysOutAndTransientLinesAreNotStored) {
    ClusterState state(Uuid::new_v4());
    wire::ChatRecord chat;
    chat.id = Uuid::new_v4();
    state.apply_mutation(wire::StateMutation(sm::ChatUpserted{chat}), t0);
    const auto before = state.version();
    wire::ChatTranscriptEntry line{Uuid::new_v4(), t0, R"({"type":"item.updated","x":1})"};
    EXPECT_FALSE(state.apply_mutation(wire::StateMutation(sm::ChatLineAppended{chat.id, line, std::nullopt}), t0));
    EXPECT_EQ(state.version(), before);
    line.line = "not json";
    EXPECT_TRUE(state.apply_mutation(wire::StateMutation(sm::ChatLineAppended{chat.id, line, std::string("c1")}), t0));
    // Appending the same entry again adds nothing.
    state.apply_mutation(wire::StateMutation(sm::ChatLineAppended{chat.id, line, std::nullopt}), t0);
    EXPECT_EQ(state.copy().chats.at(chat.id).transcript.size(), 1u);
    EXPECT_EQ(state.copy().chats.at(chat.id).conversation_id, "c1");

    state.apply_mutation(wire::StateMutation(sm::ChatRemoved{chat.id, t0}), t0);
    state.apply_mutation(wire::StateMutation(sm::ChatUpserted{chat}), t0 + 1h);
    EXPECT_FALSE(state.copy().chats.contains(chat.id));
}

// A removed record leaves a mark: a copy no newer than the mark never comes back, whether it
// arrives as a change or in a snapshot, before or after the removal; a newer write does, and a
// removal whose node's clock is behind still covers the copy that node held.
TEST(ClusterState, RemovalMarksKeepOlderCopiesOutWhateverTheOrder) {
    const Uuid id = Uuid::new_v4();
    const auto created = project(id, "made", t0);
    auto removal = [&](SystemTime at) { return wire::StateMutation(sm::ProjectDeleted{id, at}); };
    auto snapshot_with = [&](std::optional<wire::Project> p, std::optional<SystemTime> mark) {
        wire::ReplicatedState s;
        if (p) s.projects[id] = *p;
        if (mark) s.removed_projects[id] = *mark;
        return s;
    };
    struct Step {
        enum { change, snapshot } how;
        wire::StateMutation mutation;
        wire::ReplicatedState state;
    };
    const Uuid from = Uuid::new_v4();
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool listed;
    };
    const std::vector<Case> cases{
        {"removed, then the old copy as a change",
         {{Step::change, wire::StateMutation(sm::ProjectCreated{created}), {}},
          {Step::change, removal(t0 + 10s), {}},
          {Step::change, wire::StateMutation(sm::ProjectUpdated{created}), {}}},
         false},
        {"removed, then a snapshot of a node that missed it",
         {{Step::change, wire::StateMutation(sm::ProjectCreated{created}), {}},
          {Step::change, removal(t0 + 10s), {}},
          {Step::snapshot, {}, snapshot_with(created, std::nullopt)}},
         false},
        {"a snapshot's mark removes the copy here",
         {{Step::change, wire::StateMutation(sm::ProjectCreated{created}), {}},
          {Step::snapshot, {}, snapshot_with(std::nullopt, t0 + 10s)}},
         false},
        {"the removal before the copy it removed",
         {{Step::change, removal(t0 + 10s), {}}, {Step::change, wire::StateMutation(sm::ProjectCreated{created}), {}}},
         false},
        {"made again after the removal",
         {{Step::change, wire::StateMutation(sm::ProjectCreated{created}), {}},
          {Step::change, removal(t0 + 10s), {}},
          {Step::snapshot, {}, snapshot_with(project(id, "again", t0 + 20s), t0 + 10s)}},
         true},
        {"a removal older than a later write leaves the write",
         {{Step::change, wire::StateMutation(sm::ProjectUpdated{project(id, "later", t0 + 30s)}), {}},
          {Step::change, removal(t0 + 10s), {}}},
         true},
    };
    for (const auto& c : cases) {
        ClusterState state(Uuid::new_v4());
        for (const auto& step : c.steps) {
            if (step.how == Step::change)
                state.apply_mutation(step.mutation, t0 + 40s);
            else
                state.apply_snapshot(from, step.state, t0 + 40s);
        }
        EXPECT_EQ(state.project(id).has_value(), c.listed) << c.name;
        EXPECT_EQ(state.removal_marks().projects.contains(id), !c.listed) << c.name;
    }

    // A removal made here covers the copy held here, even one stamped by a clock ahead of ours.
    ClusterState state(Uuid::new_v4());
    state.apply_mutation(wire::StateMutation(sm::ProjectCreated{project(id, "ahead", t0 + 1h)}), t0);
    wire::StateMutation local(sm::ProjectDeleted{id});
    state.stamp_removal(local, t0);
    EXPECT_EQ(local.get_if<sm::ProjectDeleted>()->removed_at, t0 + 1h + 1ns);
    bool told = false;
    state.set_marks_listener([&] { told = true; });
    state.apply_mutation(local, t0);
    EXPECT_FALSE(state.project(id));
    EXPECT_TRUE(told);
    // The other removable kinds keep their marks the same way.
    const Uuid team = Uuid::new_v4();
    wire::Team t;
    t.id = team;
    t.updated_at = t0;
    state.apply_mutation(wire::StateMutation(sm::TeamUpserted{t}), t0);
    state.apply_mutation(wire::StateMutation(sm::TeamRemoved{team, t0 + 1s}), t0);
    state.apply_mutation(wire::StateMutation(sm::TeamUpserted{t}), t0 + 2s);
    EXPECT_FALSE(state.team(team));
    EXPECT_EQ(state.copy().removed_teams.at(team), t0 + 1s);
}

// A team's copy written by a peer that predates the team's node (it skips the member and writes
// the copy without it) still names the node the held copy names, by a change or in a snapshot;
// a copy that names a node is taken as it is.
TEST(ClusterState, ATeamCopyWithoutItsNodeKeepsTheNodeHeld) {
    ClusterState state(Uuid::new_v4());
    const Uuid b = Uuid::new_v4(), c = Uuid::new_v4();
    wire::Team t;
    t.id = Uuid::new_v4();
    t.updated_at = t0;
    t.node_id = b;
    ASSERT_TRUE(state.apply_mutation(wire::StateMutation(sm::TeamUpserted{t}), t0));
    struct Copy {
        const char* how;
        std::optional<Uuid> names;
        bool in_snapshot;
        std::optional<Uuid> kept;
    };
    const Copy copies[] = {
        {"change without the node", std::nullopt, false, b},
        {"snapshot without the node", std::nullopt, true, b},
        {"change naming another node", c, false, c},
        {"snapshot naming the first node again", b, true, b},
    };
    SystemTime at = t0;
    for (const auto& copy : copies) {
        at += 1s;
        wire::Team later = t;
        later.updated_at = at;
        later.name = copy.how;
        later.node_id = copy.names;
        if (copy.in_snapshot) {
            wire::ReplicatedState snapshot;
            snapshot.teams[t.id] = later;
            state.apply_snapshot(Uuid::new_v4(), snapshot, at);
        } else {
            state.apply_mutation(wire::StateMutation(sm::TeamUpserted{later}), at);
        }
        const auto held = state.team(t.id);
        ASSERT_TRUE(held) << copy.how;
        EXPECT_EQ(held->name, copy.how);
        EXPECT_EQ(held->node_id, copy.kept) << copy.how;
    }
}

}  // namespace
}  // namespace velk::replication
