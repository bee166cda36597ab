// A scripted peer that says hello and then stops reading its link, while it keeps talking so it
// never looks silent: its queue fills. The first replicated change that finds no room cuts it,
// and so do six requests in a row that waited for room in vain; a cut ends its connection, and
// the peer is resnapshotted when it comes back.
#include <gtest/gtest.h>

#include "support/scripted_peer.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

class PeerOverloadE2e : public ScriptedPeerE2e {
protected:
    // The daemon sends the peer every request at once, so that they fill its queue (it keeps no
    // more than a few waiting on the peer's answers otherwise).
    static TestCluster::Options unbounded_forwards() {
        auto o = one_node();
        o.binary = VELKD_TESTING_BINARY;
        o.env = {{"VELKD_TEST_FORWARDS_IN_FLIGHT", "100000"}};
        return o;
    }
    PeerOverloadE2e() : ScriptedPeerE2e(unbounded_forwards()) {}
    // The daemon ended the connection: what was already on its way is read through to the end.
    bool connection_ended() {
        using Kind = WsTestClient::Message::Kind;
        const auto until = std::chrono::steady_clock::now() + 60s;
        WsTestClient::Message m;
        do m = peer_->read(10s);
        while ((m.kind == Kind::text || m.kind == Kind::binary) && std::chrono::steady_clock::now() < until);
        return m.kind == Kind::closed || m.kind == Kind::error;
    }
    // A cut is told once; the reader of the ended connection adds nothing.
    void expect_cut_once() {
        EXPECT_TRUE(logged("peer disconnected for overload - reconnect will resnapshot peer=" + peer_id_)) << log();
        EXPECT_TRUE(wait_until([&] { return connected() == 0; }, 30s));
        EXPECT_TRUE(connection_ended());
        EXPECT_TRUE(wait_until([&] {
            return logged("non-canonical inbound peer disconnected - skipping PeerDisconnected event peer=" + peer_id_);
        }, 30s)) << log();
        EXPECT_FALSE(logged("incoming peer disconnected peer=" + peer_id_));
    }
};

TEST_F(PeerOverloadE2e, APeerThatStopsReadingLosesItsLinkAtTheFirstChangeThatFindsNoRoom) {
    // Large records fill the socket's buffers, then the link's queue; the peer reads none of it.
    const std::string description(64 * 1024, 'x');
    const std::string cut = "critical broadcast message dropped: peer outbound channel full - disconnecting to force "
                            "resnapshot on reconnect peer=" + peer_id_;
    // The peer talks all along: the client's set-up or a create can take seconds on a busy host.
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    auto client = cluster_.client(0);
    int created = 0;
    for (; created < 2000 && !logged(cut); ++created) {
        client->send_text(R"({"type":"create_project","name":"p)" + std::to_string(created) + R"(","working_dir":"/tmp",)"
                          R"("description":")" + description + R"(","run_as_users":{}})");
        ASSERT_TRUE(client->next_of_type("project_created", 30s)) << created;
    }
    ASSERT_TRUE(logged(cut)) << "after " << created << " records\n" << log();
    EXPECT_GT(created, 256);
    expect_cut_once();
    // The daemon goes on serving.
    client->send_text(R"({"type":"list_projects"})");
    EXPECT_TRUE(client->next_of_type("project_list", 30s));

    // Back again, the peer is resnapshotted: the state holds every record, the last one included.
    auto back = hello();
    ASSERT_TRUE(back);
    auto snapshot = back->read_type("state_snapshot", 60s);
    ASSERT_TRUE(snapshot);
    EXPECT_NE(snapshot->find("\"name\":\"p" + std::to_string(created - 1) + "\""), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return connected() == 1; }, 30s));
}

TEST_F(PeerOverloadE2e, RequestsThatWaitForRoomInVainSixTimesInARowCutThePeer) {
    // Sessions to start on the peer, each request 64 KB: they fill the buffers and the queue, and
    // the ones that find no room wait for it, 8 s each, concurrently.
    const std::string request = R"({"type":"new_session","working_dir":"/tmp","mode":"pty","command":"/bin/)" +
                                std::string(64 * 1024, 'x') + R"(","node_id":")" + peer_id_ + "\"}";
    // Sending them takes seconds on a busy host: the peer talks all along, or it looks dead.
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    auto requester = cluster_.client(0);
    for (int i = 0; i < 600; ++i) requester->send_text(request);
    const std::string cut =
        "awaitable timeout threshold reached - disconnecting peer to fast-fail subsequent sends peer=" + peer_id_;
    ASSERT_TRUE(wait_until([&] { return logged(cut); }, 90s)) << log();
    EXPECT_FALSE(logged("critical send dropped"));
    EXPECT_FALSE(logged("critical broadcast message dropped"));
    expect_cut_once();
    // Among the requesters' answers: the waits that ran out.
    const std::string ran_out =
        "failed to forward session to peer: peer " + peer_id_ + " send failed: peer outbound channel send timed out";
    std::optional<std::string> error;
    for (int i = 0; i < 600 && (error = requester->next_of_type("error", 30s)); ++i)
        if (error->find(ran_out) != std::string::npos) break;
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(ran_out), std::string::npos) << *error;
    // The rest of the daemon goes on serving, local sessions included.
    auto other = cluster_.client(0);
    other->send_text(R"({"type":"list_projects"})");
    EXPECT_TRUE(other->next_of_type("project_list", 30s));
    other->send_text(R"({"type":"new_session","working_dir":"/tmp","mode":"pty","name":"served-meanwhile","command":"/bin/sh"})");
    EXPECT_TRUE(other->created_session("served-meanwhile", 30s));
}

}  // namespace
}  // namespace velk::test
