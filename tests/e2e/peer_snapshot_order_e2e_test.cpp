// The snapshots of one member that come over two of its connections at once, driven by scripted
// peers: one that gave a connection up for another (crossed dials) and one back from a restart
// while its old connection still stood. Each connection is read apart, so the older snapshot may
// be read last.
#include <gtest/gtest.h>

#include <set>

#include "e2e/cluster_steps.hpp"
#include "e2e/peer_port_fixture.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace pm = wire::peer_message;

// A member id above any a daemon draws for itself, one for each `n`: the daemon's choice of
// connection holds, and the member is the one to follow it.
Uuid member_above_every_node(int n) {
    static const char* hex = "0123456789abcdef";
    return Uuid::parse(std::string("ffffffff-ffff-4fff-bfff-ffffffffff") + hex[(n >> 4) & 15] + hex[n & 15]);
}

wire::SessionSnapshot session_of(const Uuid& owner, const std::string& name) {
    wire::SessionSnapshot s;
    s.info.id = Uuid::new_v4();
    s.info.name = name;
    s.info.working_dir = "/";
    s.node_id = owner;
    s.generation = 1;
    return s;
}

// The member's snapshot at `version` (its own count of changes), holding `sessions`.
wire::PeerMessage snapshot(std::uint64_t version, const std::vector<wire::SessionSnapshot>& sessions) {
    wire::ReplicatedState state;
    state.version = version;
    for (const auto& s : sessions) state.sessions[s.info.id] = s;
    return pm::StateSnapshot{std::move(state)};
}

// A forwarded list_sessions, as the member would send it, under request id `id`.
wire::PeerMessage forwarded_listing(const Uuid& id) {
    return pm::ForwardedRequest{id, wire::serialize_client_message(request(wire::ClientMessage::Kind::ListSessions)),
                                4};
}

class SnapshotOrderE2e : public PeerPortTest {
protected:
    void SetUp() override { start(); }
    std::set<Uuid> listed() {
        TypedClient client(daemon->port(), kPeerPortToken);
        client.send(request(wire::ClientMessage::Kind::ListSessions));
        auto reply = client.next<wire::server_message::SessionList>({}, 30s);
        std::set<Uuid> out;
        if (!reply) return out;
        for (const auto& s : reply->sessions) out.insert(s.id);
        return out;
    }
    // The member says something on `link`: a connection silent for 4 s is closed as dead, and a
    // busy host can take that long to answer.
    static void talk(WsTestClient& link) {
        try {
            send_peer(link, pm::PeerCliVersionAnnounce{"9.9.9"});
        } catch (const std::exception&) {
        }
    }
    // Whether the daemon lists `s`, the member's `links` talking meanwhile.
    bool listed(const wire::SessionSnapshot& s, const std::vector<WsTestClient*>& links) {
        for (auto* link : links) talk(*link);
        return listed().contains(s.info.id);
    }
    // Once the daemon has read everything sent on `link` so far: a read asked after it is answered
    // on the member's registered connection, `answers`.
    void read_through(WsTestClient& link, WsTestClient& answers) {
        const Uuid id = Uuid::new_v4();
        send_peer(link, forwarded_listing(id));
        EXPECT_TRUE(forwarded_response(answers, id, 30s, [&] {
            talk(link);
            talk(answers);
        })) << "no answer to the read sent after the snapshot";
    }

    // A member's first run: linked here and sent the state, its snapshot holds a session, which
    // the daemon lists.
    struct FirstRun {
        Uuid member;
        std::unique_ptr<WsTestClient> link;
        wire::SessionSnapshot session;
    };
    std::optional<FirstRun> first_run(const Uuid& member) {
        FirstRun run{member, fake_peer(peer_port, kPeerPortClusterToken, member),
                     session_of(member, "of-the-earlier-run")};
        if (!read_peer<pm::StateSnapshot>(*run.link)) {
            ADD_FAILURE() << "the member was sent no state";
            return std::nullopt;
        }
        send_peer(*run.link, snapshot(100, {run.session}));
        if (!wait_until([&] { return listed(run.session, {run.link.get()}); }, 30s)) {
            ADD_FAILURE() << "the session of the member's snapshot is not listed";
            return std::nullopt;
        }
        return run;
    }
};

// A member made one snapshot for each of its two connections here: the one it talked on first and
// the one it then moved to, with the session it started in between. The older is read last,
// on either connection: it undoes nothing (the session it lacks stays listed).
TEST_F(SnapshotOrderE2e, AnOlderSnapshotReadLastOnTheMembersOtherConnectionUndoesNothing) {
    for (const bool newer_on_registered : {true, false}) {
        SCOPED_TRACE(newer_on_registered ? "newer on the registered connection" : "newer on the other connection");
        const Uuid member = member_above_every_node(newer_on_registered ? 1 : 2);
        auto registered = fake_peer(peer_port, kPeerPortClusterToken, member);
        ASSERT_TRUE(read_peer<pm::StateSnapshot>(*registered));
        auto other = fake_peer(peer_port, kPeerPortClusterToken, member);
        WsTestClient& newer = newer_on_registered ? *registered : *other;
        WsTestClient& older = newer_on_registered ? *other : *registered;

        const auto started = session_of(member, "started-between-the-snapshots");
        send_peer(newer, snapshot(4, {started}));
        ASSERT_TRUE(wait_until([&] { return listed(started, {&newer, &older}); }, 30s));
        send_peer(older, snapshot(2, {}));
        read_through(older, *registered);
        EXPECT_TRUE(listed(started, {})) << "the older snapshot, read last, removed the session";
    }
}

// A member restarted (its count of changes begins again) and linked anew while its old connection
// here still stood, unheard. Until that connection ends, nothing tells the new run's snapshot from
// an old one; once it has, the member is asked for its state again by a new link, and its word
// holds: the session of its earlier run goes, the new one stays.
TEST_F(SnapshotOrderE2e, AMemberBackFromARestartWhileItsOldConnectionStoodIsTakenAtItsWord) {
    auto first = first_run(member_above_every_node(3));
    ASSERT_TRUE(first);
    const Uuid member = first->member;
    auto& old_run = first->link;
    const auto& died = first->session;

    const auto started = session_of(member, "of-the-new-run");
    auto new_run = fake_peer(peer_port, kPeerPortClusterToken, member);
    send_peer(*new_run, snapshot(3, {started}));
    read_through(*new_run, *old_run);
    old_run->close();
    bool ended = false;
    for (auto waited = 0s; !ended && waited < 30s; waited += 1s) {
        talk(*new_run);
        ended = new_run->wait_ended(1s);
    }
    ASSERT_TRUE(ended) << "the connection whose snapshot could not be ordered stayed";

    auto relinked = fake_peer(peer_port, kPeerPortClusterToken, member);
    ASSERT_TRUE(read_peer<pm::StateSnapshot>(*relinked));
    send_peer(*relinked, snapshot(4, {started}));
    EXPECT_TRUE(wait_until([&] { return listed(started, {relinked.get()}) && !listed(died, {}); }, 30s));
}

// The same member, its new run's connection registered here by the time its snapshot comes: the
// link is closed, and leaves the member's place at once to its next connection, while the closed
// one is still read. A request the member sent on it before it learnt of the close is answered on
// the next link. Kept as the member's link until the closed connection ended, the next one was only
// a spare until that connection was given up for its silence, seconds later.
TEST_F(SnapshotOrderE2e, ALinkWhoseSnapshotCouldNotBeOrderedGivesWayAtOnceToTheMembersNextConnection) {
    auto first = first_run(member_above_every_node(4));
    ASSERT_TRUE(first);
    const Uuid member = first->member;
    auto& old_run = first->link;
    auto new_run = fake_peer(peer_port, kPeerPortClusterToken, member);
    read_through(*new_run, *old_run);
    // The old connection ends: the new one carries the link on and is sent the state.
    old_run->close();
    ASSERT_TRUE(read_peer<pm::StateSnapshot>(*new_run));
    send_peer(*new_run, snapshot(3, {session_of(member, "of-the-new-run")}));
    const Uuid id = Uuid::new_v4();
    send_peer(*new_run, forwarded_listing(id));
    ASSERT_TRUE(new_run->wait_ended(30s)) << "the connection whose snapshot could not be ordered stayed";
    const std::string given_up = "peer link silent past its liveness limit";
    auto relinked = fake_peer(peer_port, kPeerPortClusterToken, member);
    ASSERT_TRUE(read_peer<pm::StateSnapshot>(*relinked));
    EXPECT_EQ(logged(given_up), 0u) << "the next connection became the link only once the closed one was given up";
    EXPECT_TRUE(forwarded_response(*relinked, id, 30s, [&] { talk(*relinked); }))
        << "the request sent on the closed connection was not answered on the next one";
}

}  // namespace
}  // namespace velk::test
