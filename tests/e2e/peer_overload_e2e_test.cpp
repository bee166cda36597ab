// A scripted peer that says hello and then stops reading its link, while it keeps talking so it
// never looks silent: its queue fills. The first replicated change that finds no room cuts it,
// and so do six requests in a row that waited for room in vain; a cut ends its connection, and
// the peer is resnapshotted when it comes back.
#include <gtest/gtest.h>

#include "e2e/cluster_steps.hpp"
#include "support/scripted_peer.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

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
        EXPECT_TRUE(wait_until(
            [&] {
                return logged("non-canonical inbound peer disconnected - skipping PeerDisconnected event peer=" +
                              peer_id_);
            },
            30s))
            << log();
        EXPECT_FALSE(logged("incoming peer disconnected peer=" + peer_id_));
    }
};

TEST_F(PeerOverloadE2e, APeerThatStopsReadingLosesItsLinkAtTheFirstChangeThatFindsNoRoom) {
    // Large records fill the socket's buffers, then the link's queue; the peer reads none of it.
    const std::string description(64 * 1024, 'x');
    const std::string cut =
        "critical broadcast message dropped: peer outbound channel full - disconnecting to force "
        "resnapshot on reconnect peer=" +
        peer_id_;
    // The peer talks all along: the client's set-up or a create can take seconds on a busy host.
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    auto client = cluster_.typed_client(0);
    int created = 0;
    for (; created < 2000 && !logged(cut); ++created) {
        cm::CreateProject m;
        m.name = "p" + std::to_string(created);
        m.working_dir = "/tmp";
        m.description = description;
        client->send(m);
        ASSERT_TRUE(client->next<sm::ProjectCreated>({}, 30s)) << created;
    }
    ASSERT_TRUE(logged(cut)) << "after " << created << " records\n" << log();
    EXPECT_GT(created, 256);
    expect_cut_once();
    // The daemon goes on serving.
    client->send(request(wire::ClientMessage::Kind::ListProjects));
    EXPECT_TRUE(client->next<sm::ProjectList>({}, 30s));

    // Back again, the peer is resnapshotted: the state holds every record, the last one included.
    auto back = hello();
    ASSERT_TRUE(back);
    auto snapshot = read_peer<wire::peer_message::StateSnapshot>(*back, 60s);
    ASSERT_TRUE(snapshot);
    const std::string last = "p" + std::to_string(created - 1);
    EXPECT_TRUE(std::any_of(snapshot->state.projects.begin(), snapshot->state.projects.end(),
                            [&](const auto& p) { return p.second.name == last; }))
        << "no project " << last << " among " << snapshot->state.projects.size();
    EXPECT_TRUE(wait_until([&] { return connected() == 1; }, 30s));
}

TEST_F(PeerOverloadE2e, RequestsThatWaitForRoomInVainSixTimesInARowCutThePeer) {
    // Sessions to start on the peer, each request 64 KB: they fill the buffers and the queue, and
    // the ones that find no room wait for it, 8 s each, concurrently.
    auto on_the_peer = shell_request("/tmp", "");
    on_the_peer.name.reset();
    on_the_peer.command = "/bin/" + std::string(64 * 1024, 'x');
    on_the_peer.node_id = Uuid::parse(peer_id_);
    // Sending them takes seconds on a busy host: the peer talks all along, or it looks dead.
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    // From a few connections: one holds no more of them at once than its own budget.
    std::vector<std::unique_ptr<TypedClient>> requesters;
    for (int c = 0; c < 4; ++c) requesters.push_back(cluster_.typed_client(0));
    for (int i = 0; i < 600; ++i) requesters[i % requesters.size()]->send(on_the_peer);
    const std::string cut =
        "awaitable timeout threshold reached - disconnecting peer to fast-fail subsequent sends peer=" + peer_id_;
    ASSERT_TRUE(wait_until([&] { return logged(cut); }, 90s)) << log();
    EXPECT_FALSE(logged("critical send dropped"));
    EXPECT_FALSE(logged("critical broadcast message dropped"));
    expect_cut_once();
    // Among the requesters' answers: the waits that ran out.
    const std::string ran_out =
        "failed to forward session to peer: peer " + peer_id_ + " send failed: peer outbound channel send timed out";
    bool told = false;
    for (auto& requester : requesters)
        told = told || requester->next<sm::Error>(
                           [&](const sm::Error& e) { return e.message.find(ran_out) != std::string::npos; }, 60s);
    ASSERT_TRUE(told) << "no error saying: " << ran_out;
    // The rest of the daemon goes on serving, local sessions included.
    auto other = cluster_.typed_client(0);
    other->send(request(wire::ClientMessage::Kind::ListProjects));
    EXPECT_TRUE(other->next<sm::ProjectList>({}, 30s));
    other->send(shell_request("/tmp", "served-meanwhile"));
    EXPECT_TRUE(created_session(*other, "served-meanwhile", 30s));
}

}  // namespace
}  // namespace velk::test
