// A scripted member tells the daemon of two sessions: one whose copy names no owner, and one it
// names itself the owner of. The daemon's clients are told of the second under the member's id,
// and of the first not at all: named under the daemon's own id, it would send their requests for
// the session to a node that does not run it.
#include <gtest/gtest.h>

#include "daemon/rpc/message_codec.hpp"
#include "support/scripted_peer.hpp"
#include "util/uuid.hpp"
#include "wire/json_text.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;

class PeerSessionOwnerE2e : public ScriptedPeerE2e {
protected:
    // A peer's copy of a session like `local`, under `id`.
    std::string session_update(wire::SessionInfo info, const Uuid& id, const std::optional<Uuid>& owner) {
        info.id = id;
        info.node_id = owner;
        std::string update = R"({"type":"session_update","session":{"info":)" + wire::to_json_text(info) +
                             R"(,"output_history":[])";
        if (owner) update += R"(,"node_id":")" + owner->to_string() + "\"";
        return update + R"(,"generation":1}})";
    }
};

TEST_F(PeerSessionOwnerE2e, ASessionWhoseOwnerNobodyKnowsIsNotToldUnderTheDaemonsId) {
    // The member talks all along: a link silent for 4 s is closed as dead (and the member's sessions
    // with it), and on a busy host starting the local session can take that long.
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    auto client = cluster_.client(0);
    ASSERT_TRUE(client->next_of_type("session_list", 30s));  // the one every connection starts with
    client->send_text(R"({"type":"new_session","working_dir":"/tmp","mode":"pty","name":"here","command":"/bin/sh"})");
    const auto created = client->created_session("here", 60s);
    ASSERT_TRUE(created) << log();
    const auto local = rpc::decode_server_message(*created);
    ASSERT_TRUE(local.get_if<sm::SessionCreated>());
    const auto info = local.get_if<sm::SessionCreated>()->session;
    const Uuid orphan = Uuid::new_v4(), owned = Uuid::new_v4(), member = Uuid::parse(peer_id_);
    peer_->send_text(session_update(info, orphan, std::nullopt));
    peer_->send_text(session_update(info, owned, member));

    // Both go to the clients in the order they came: the first told is the member's.
    auto told = client->next([&](const WsFrame& f) {
        if (f.binary) return false;
        const auto m = rpc::decode_server_message(f.data);
        const auto* s = m.get_if<sm::SessionCreated>();
        return s && (s->session.id == orphan || s->session.id == owned);
    }, 30s);
    ASSERT_TRUE(told) << log();
    const auto first = rpc::decode_server_message(told->data);
    const auto& session = first.get_if<sm::SessionCreated>()->session;
    EXPECT_EQ(session.id, owned) << told->data;
    EXPECT_EQ(session.node_id, std::optional(member)) << told->data;

    client->send_text(R"({"type":"list_sessions"})");
    const auto listed = client->next_of_type("session_list", 30s);
    ASSERT_TRUE(listed) << log();
    const auto list = rpc::decode_server_message(*listed);
    ASSERT_TRUE(list.get_if<sm::SessionList>());
    bool lists_owned = false;
    for (const auto& s : list.get_if<sm::SessionList>()->sessions) {
        EXPECT_NE(s.id, orphan) << *listed;
        if (s.id == owned) {
            lists_owned = true;
            EXPECT_EQ(s.node_id, std::optional(member)) << *listed;
        }
    }
    EXPECT_TRUE(lists_owned) << *listed;
}

}  // namespace
}  // namespace velk::test
