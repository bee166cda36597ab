// A scripted member tells the daemon of two sessions: one whose copy names no owner, and one it
// names itself the owner of. The daemon's clients are told of the second under the member's id,
// and of the first not at all: named under the daemon's own id, it would send their requests for
// the session to a node that does not run it. A session the member then leaves out of two of its
// announces in a row leaves the daemon.
#include <gtest/gtest.h>

#include "e2e/cluster_steps.hpp"
#include "support/peer_frames.hpp"
#include "support/scripted_peer.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"
#include "wire/peer_message.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;

class PeerSessionOwnerE2e : public ScriptedPeerE2e {
protected:
    // A peer's copy of a session like `local`, under `id`.
    static wire::peer_message::SessionUpserted session_update(wire::SessionInfo info, const Uuid& id,
                                                              const std::optional<Uuid>& owner) {
        info.id = id;
        info.node_id = owner;
        wire::peer_message::SessionUpserted update;
        update.session.info = std::move(info);
        update.session.node_id = owner;
        update.session.generation = 1;
        return update;
    }
};

TEST_F(PeerSessionOwnerE2e, ASessionWhoseOwnerNobodyKnowsIsNotToldUnderTheDaemonsId) {
    // The member talks all along: a link silent for 4 s is closed as dead (and the member's sessions
    // with it), and on a busy host starting the local session can take that long.
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    auto client = cluster_.typed_client(0);
    ASSERT_TRUE(client->next<sm::SessionList>({}, 30s));  // the one every connection starts with
    client->send(shell_request("/tmp", "here"));
    const auto created = created_session(*client, "here", 60s);
    ASSERT_TRUE(created) << log();
    const auto info = created->session;
    const Uuid orphan = Uuid::new_v4(), owned = Uuid::new_v4(), member = Uuid::parse(peer_id_);
    send_peer(*peer_, session_update(info, orphan, std::nullopt));
    send_peer(*peer_, session_update(info, owned, member));

    // Both go to the clients in the order they came: the first told is the member's.
    auto told = client->next<sm::SessionCreated>(
        [&](const sm::SessionCreated& s) { return s.session.id == orphan || s.session.id == owned; }, 30s);
    ASSERT_TRUE(told) << log();
    const auto told_text = wire::serialize_server_message(*told);
    EXPECT_EQ(told->session.id, owned) << told_text;
    EXPECT_EQ(told->session.node_id, std::optional(member)) << told_text;

    client->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    const auto list = client->next<sm::SessionList>({}, 30s);
    ASSERT_TRUE(list) << log();
    const auto listed = wire::serialize_server_message(*list);
    bool lists_owned = false;
    for (const auto& s : list->sessions) {
        EXPECT_NE(s.id, orphan) << listed;
        if (s.id == owned) {
            lists_owned = true;
            EXPECT_EQ(s.node_id, std::optional(member)) << listed;
        }
    }
    EXPECT_TRUE(lists_owned) << listed;
}

TEST_F(PeerSessionOwnerE2e, ASessionItsOwnerLeavesOutOfTwoAnnouncesInARowIsPruned) {
    KeepAlive talking(*peer_);
    auto client = cluster_.typed_client(0);
    ASSERT_TRUE(client->next<sm::SessionList>({}, 30s));
    client->send(shell_request("/tmp", "here"));
    const auto created = created_session(*client, "here", 60s);
    ASSERT_TRUE(created) << log();
    const Uuid owned = Uuid::new_v4();
    send_peer(*peer_, session_update(created->session, owned, Uuid::parse(peer_id_)));
    ASSERT_TRUE(
        client->next<sm::SessionCreated>([&](const sm::SessionCreated& s) { return s.session.id == owned; }, 30s))
        << log();

    send_peer(*peer_, wire::peer_message::SessionOwnershipAnnounce{});
    send_peer(*peer_, wire::peer_message::SessionOwnershipAnnounce{});
    ASSERT_TRUE(wait_until(
        [&] {
            return logged("pruning phantom session absent from owner's consecutive announces session_id=" +
                          owned.to_string());
        },
        30s))
        << log();
    // The line comes just before the prune itself: the listing may still hold it for a moment.
    std::string listed;
    EXPECT_TRUE(wait_until(
        [&] {
            client->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
            const auto list = client->next<sm::SessionList>({}, 30s);
            if (!list) return false;
            listed = wire::serialize_server_message(*list);
            for (const auto& s : list->sessions) {
                if (s.id == owned) return false;
            }
            return true;
        },
        30s))
        << listed << log();
}

}  // namespace
}  // namespace velk::test
