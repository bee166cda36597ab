// The session side of replication: snapshot history, generation stamps, the gossip and receive
// forms of session changes, and the self-owned ghost rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "daemon/sessions/replication.hpp"
#include "wire/messages.hpp"

namespace {

using namespace velk;
using namespace velk::wire;
namespace sm = state_mutation;
namespace pm = peer_message;

const Uuid kSelf = Uuid::parse("00000000-0000-0000-0000-00000000000a");
const Uuid kOther = Uuid::parse("00000000-0000-0000-0000-00000000000b");

SessionSnapshot snapshot_of(std::optional<Uuid> node, std::uint64_t generation) {
    SessionSnapshot s;
    s.info.id = Uuid::parse("5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88");
    s.info.working_dir = "/w";
    s.output_history = {"$ ls"};
    s.node_id = node;
    s.generation = generation;
    return s;
}

TEST(SessionReplication, SnapshotHistoryKeepsTheLast512LinesWithoutResizeMarkers) {
    std::vector<std::string> lines;
    for (int i = 0; i < 600; ++i) lines.push_back("line " + std::to_string(i));
    auto history = sessions::snapshot_output_history(lines);
    ASSERT_EQ(history.size(), 512u);
    EXPECT_EQ(history.front(), "line 88");
    EXPECT_EQ(history.back(), "line 599");

    lines[100] = "__VELK_RESIZE__:80x24";
    lines[300] = "__VELK_RESIZE__:120x40@5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88";
    lines[599] = "__VELK_RESIZE__:1x1";
    lines[10] = "__VELK_RESIZE__:not counted, it is cut first";
    history = sessions::snapshot_output_history(lines);
    EXPECT_EQ(history.size(), 509u);
    EXPECT_EQ(history.back(), "line 598");
    EXPECT_TRUE(sessions::snapshot_output_history({}).empty());
    EXPECT_EQ(sessions::snapshot_output_history({" __VELK_RESIZE__:1x1"}).size(), 1u);
}

TEST(SessionReplication, GenerationsStartAtTheClockAndNeverRepeat) {
    sessions::GenerationCounter gen(from_unix_millis(1'700'000'000'000));
    EXPECT_EQ(gen.next(), 1'700'000'000'001u);
    EXPECT_EQ(gen.next(), 1'700'000'000'002u);

    sessions::GenerationCounter before_epoch(from_unix_millis(-5));
    EXPECT_EQ(before_epoch.next(), 2u);

    sessions::GenerationCounter shared(from_unix_millis(0));
    std::vector<std::thread> threads;
    std::vector<std::vector<std::uint64_t>> taken(4);
    for (auto& t : taken)
        threads.emplace_back([&shared, &t] {
            for (int i = 0; i < 1000; ++i) t.push_back(shared.next());
        });
    for (auto& t : threads) t.join();
    std::vector<std::uint64_t> all;
    for (auto& t : taken) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1u);
    EXPECT_EQ(all.back(), 4000u);
}

TEST(SessionReplication, StampingFollowsOwnershipAndLiveness) {
    sessions::GenerationCounter gen(from_unix_millis(100));

    StateMutation created(sm::SessionCreated{snapshot_of(std::nullopt, 0)});
    sessions::stamp_session_change(created, kSelf, false, nullptr, gen);
    EXPECT_EQ(created.get_if<sm::SessionCreated>()->session.node_id, kSelf);
    EXPECT_EQ(created.get_if<sm::SessionCreated>()->session.generation, 101u);

    StateMutation keeps_owner(sm::SessionCreated{snapshot_of(kOther, 0)});
    sessions::stamp_session_change(keeps_owner, kSelf, true, nullptr, gen);
    EXPECT_EQ(keeps_owner.get_if<sm::SessionCreated>()->session.node_id, kOther);
    EXPECT_EQ(keeps_owner.get_if<sm::SessionCreated>()->session.generation, 102u);

    const SessionSnapshot stored = snapshot_of(kOther, 77);
    StateMutation live(sm::SessionUpdated{snapshot_of(std::nullopt, 0)});
    sessions::stamp_session_change(live, kSelf, true, &stored, gen);
    EXPECT_EQ(live.get_if<sm::SessionUpdated>()->session.node_id, kSelf);
    EXPECT_EQ(live.get_if<sm::SessionUpdated>()->session.generation, 103u);

    StateMutation mirror(sm::SessionUpdated{snapshot_of(std::nullopt, 0)});
    sessions::stamp_session_change(mirror, kSelf, false, &stored, gen);
    EXPECT_EQ(mirror.get_if<sm::SessionUpdated>()->session.node_id, kOther);
    EXPECT_EQ(mirror.get_if<sm::SessionUpdated>()->session.generation, 77u);

    StateMutation unknown(sm::SessionUpdated{snapshot_of(std::nullopt, 5)});
    sessions::stamp_session_change(unknown, kSelf, false, nullptr, gen);
    EXPECT_EQ(unknown.get_if<sm::SessionUpdated>()->session.node_id, std::nullopt);
    EXPECT_EQ(unknown.get_if<sm::SessionUpdated>()->session.generation, 5u);
    EXPECT_EQ(gen.current(), 103u);
}

TEST(SessionReplication, SessionChangesGossipAsTheirOwnPeerMessages) {
    const SessionSnapshot snap = snapshot_of(kSelf, 9);
    const std::string upsert =
        serialize_peer_message(sessions::gossip_message(StateMutation(sm::SessionCreated{snap})));
    EXPECT_EQ(upsert, serialize_peer_message(sessions::gossip_message(StateMutation(sm::SessionUpdated{snap}))));
    EXPECT_TRUE(upsert.starts_with(R"({"type":"session_update","session":{"info":)")) << upsert;

    EXPECT_EQ(serialize_peer_message(sessions::gossip_message(StateMutation(sm::SessionRemoved{snap.info.id}))),
              R"({"type":"session_removed","session_id":"5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88"})");

    EXPECT_EQ(
        serialize_peer_message(sessions::gossip_message(StateMutation(sm::ProjectDeleted{kOther}))),
        R"({"type":"forward_mutation","mutation":{"ProjectDeleted":{"project_id":"00000000-0000-0000-0000-00000000000b"}}})");
}

TEST(SessionReplication, ReceivedChangesIncludingForwardedMutations) {
    const SessionSnapshot snap = snapshot_of(kOther, 9);
    auto upserted = sessions::received_state_change(
        deserialize_peer_message(serialize_peer_message(PeerMessage(pm::SessionUpserted{snap}))));
    ASSERT_TRUE(upserted);
    ASSERT_NE(upserted->get_if<sm::SessionUpdated>(), nullptr);
    EXPECT_EQ(upserted->get_if<sm::SessionUpdated>()->session.generation, 9u);

    auto removed = sessions::received_state_change(PeerMessage(pm::SessionRemoved{snap.info.id}));
    ASSERT_TRUE(removed && removed->get_if<sm::SessionRemoved>());

    for (
        const auto* text :
        {R"({"type":"forward_mutation","mutation":{"SessionRemoved":{"session_id":"5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88"}}})",
         R"({"type":"forward_mutation","mutation":{"TeamRemoved":{"team_id":"5f0c6e2a-9b4d-4c1e-8a7f-3d2e1c0b9a88"}}})"}) {
        auto change = sessions::received_state_change(deserialize_peer_message(text));
        ASSERT_TRUE(change) << text;
        EXPECT_EQ(R"({"type":"forward_mutation","mutation":)" + serialize_state_mutation(*change) + "}", text);
    }
    EXPECT_FALSE(sessions::received_state_change(PeerMessage(pm::UnsubscribeOutput{kSelf})));
}

TEST(SessionReplication, SelfOwnedGhostRule) {
    using sessions::PeerUpsertAction;
    EXPECT_EQ(sessions::classify_peer_upsert(snapshot_of(kSelf, 1), kSelf, false),
              PeerUpsertAction::RejectSelfOwnedGhost);
    EXPECT_EQ(sessions::classify_peer_upsert(snapshot_of(kSelf, 1), kSelf, true), PeerUpsertAction::Apply);
    EXPECT_EQ(sessions::classify_peer_upsert(snapshot_of(kOther, 1), kSelf, false), PeerUpsertAction::Apply);
    EXPECT_EQ(sessions::classify_peer_upsert(snapshot_of(std::nullopt, 1), kSelf, false), PeerUpsertAction::Apply);

    EXPECT_EQ(sessions::ghost_removal_generation(snapshot_of(kSelf, 7), std::nullopt), 7u);
    EXPECT_EQ(sessions::ghost_removal_generation(snapshot_of(kSelf, 7), 12u), 12u);
    EXPECT_EQ(sessions::ghost_removal_generation(snapshot_of(kSelf, 30), 12u), 30u);
}

}  // namespace

namespace {

TEST(SessionReplication, UnknownPeerTagsListBothNamesOfTheUpsert) {
    try {
        velk::wire::deserialize_peer_message(R"({"type":"session_upsert"})");
        FAIL() << "decoded";
    } catch (const velk::json::DecodeError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(
            text.starts_with("unknown variant `session_upsert`, expected one of `peer_hello`, `peer_hello_ack`, "
                             "`state_snapshot`, `session_update`, `session_upserted`, `session_removed`, "))
            << text;
    }
}

}  // namespace
