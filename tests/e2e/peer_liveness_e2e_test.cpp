// A scripted peer whose link goes quiet in the ways a real one's does: silent altogether (a cut
// path or a stopped process, which TCP does not notice for minutes), beating but saying nothing
// (a stuck node), or not reading while messages to it pile up and are dropped.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "e2e/cluster_steps.hpp"
#include "support/peer_frames.hpp"
#include "support/scripted_peer.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

class PeerLivenessE2e : public ScriptedPeerE2e {
protected:
    // Reads whatever the daemon sends until told to stop or the link ends, and beats as a
    // daemon's link does (a ping a second), saying nothing else.
    void read_in_background() {
        reader_ = std::thread([this] {
            using Kind = WsTestClient::Message::Kind;
            auto beat = std::chrono::steady_clock::now();
            while (!stop_reading_) {
                if (std::chrono::steady_clock::now() >= beat) {
                    try {
                        peer_->send_ping();
                    } catch (const std::exception&) {
                        return;
                    }
                    beat += 1s;
                }
                const auto m = peer_->read(200ms);
                if (m.kind == Kind::closed || m.kind == Kind::error) return;
            }
        });
    }
    void TearDown() override {
        stop_reading_ = true;
        if (reader_.joinable()) reader_.join();
        ScriptedPeerE2e::TearDown();
    }

    std::atomic<bool> stop_reading_{false};
    std::thread reader_;
};

// The message of an error, or of a notes error, that `c` is told (nothing within `deadline`).
std::optional<std::string> refusal(TypedClient& c, std::chrono::seconds deadline) {
    auto m = c.next_matching(
        [](const wire::ServerMessage& m) {
            return m.kind() == wire::ServerMessage::Kind::Error || m.kind() == wire::ServerMessage::Kind::NoteError;
        },
        deadline);
    if (!m) return std::nullopt;
    if (const auto* e = m->get_if<wire::server_message::Error>()) return e->message;
    return m->get_if<wire::server_message::NoteError>()->message;
}

wire::ClientMessage list_tasks() { return wire::ClientMessage(wire::ClientMessage::Kind::ListTasks); }

TEST_F(PeerLivenessE2e, ASilentLinkIsClosedWithinAFewHeartbeatsAndCountedOutAtOnce) {
    // The peer neither reads nor talks from now on. It had sent nothing but its hello, so the
    // wedge detector, which judges peers by their last message, never would.
    const auto silent_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return connected() == 0; }, 10s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - silent_since, 10s);
    ASSERT_TRUE(wait_until(
        [&] { return logged("peer link silent past its liveness limit - closing it as dead peer=" + peer_id_); }, 10s))
        << log();
    EXPECT_TRUE(peer_->wait_ended(10s));
    // Back, it is linked and sent the state again.
    auto back = hello();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->read_type("state_snapshot", 30s));
    EXPECT_TRUE(wait_until([&] { return connected() == 1; }, 10s));
}

TEST_F(PeerLivenessE2e, APeerWhoseBeatsTellASlowerPeriodIsJudgedByItAndClosedOnceItStops) {
    // It beats every 8 s, telling 5 s: twice the limit of a link that beats every second, within
    // that of one that beats every 5 s.
    // The reader runs until the fixture's TearDown, after this body's locals are gone: what it
    // shares with the body is its own.
    struct Beats {
        std::atomic<bool> beating{true}, ended{false};
    };
    const auto beats = std::make_shared<Beats>();
    reader_ = std::thread([this, beats] {
        using Kind = WsTestClient::Message::Kind;
        auto beat = std::chrono::steady_clock::now();
        while (!stop_reading_) {
            if (beats->beating && std::chrono::steady_clock::now() >= beat) {
                try {
                    peer_->send_pong("velk-beat 5");
                } catch (const std::exception&) {
                    beats->ended = true;
                    return;
                }
                beat += 8s;
            }
            const auto m = peer_->read(200ms);
            if (m.kind == Kind::closed || m.kind == Kind::error) {
                beats->ended = true;
                return;
            }
        }
    });
    // Half a minute of it is what is tested: the link is looked at every second meanwhile.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until && !beats->ended;)
        std::this_thread::sleep_for(1s);
    EXPECT_FALSE(beats->ended) << log();
    EXPECT_FALSE(logged("peer link silent past its liveness limit")) << log();
    beats->beating = false;
    ASSERT_TRUE(wait_until(
        [&] { return logged("peer link silent past its liveness limit - closing it as dead peer=" + peer_id_); }, 60s))
        << log();
    EXPECT_TRUE(wait_until([&] { return connected() == 0; }, 10s));
}

TEST_F(PeerLivenessE2e, ATaskListingNamesASilentPeerInsteadOfWaitingOutTheForwardTimeOut) {
    auto client = cluster_.typed_client(0);
    client->send(never_due_task("local", "true", "/tmp"));
    ASSERT_TRUE(client->next<wire::server_message::TaskCreated>({}, 30s));
    // Asked at once (the peer is asked, and given up as its link is closed) and once the peer has
    // been silent a while (it is not asked): neither waits out the 30 s.
    auto later = cluster_.typed_client(0);
    client->send(list_tasks());
    std::this_thread::sleep_for(2500ms);  // the silence being what is tested
    later->send(list_tasks());
    for (auto* asker : {client.get(), later.get()}) {
        auto listed = asker->next<wire::server_message::TaskList>({}, 15s);
        ASSERT_TRUE(listed) << log();
        const auto text = wire::serialize_server_message(*listed);
        ASSERT_EQ(listed->tasks.size(), 1u) << text;
        ASSERT_EQ(listed->unreachable_nodes, std::vector<std::string>{peer_id_}) << text;
    }
}

// Two members that dial each other at once can each take a different connection for their link:
// this peer talks only on what is the daemon's other connection. It counts as answering all along,
// until its silent registered connection gives way to the other.
TEST_F(PeerLivenessE2e, APeerTalkingOnTheOtherConnectionOnlyCountsAsAnswering) {
    auto other = hello();
    ASSERT_TRUE(other);
    KeepAlive alive(*other);
    keep_talking();  // the registered connection's last word
    bool counted_out = false;
    ASSERT_TRUE(wait_until(
        [&] {
            counted_out = counted_out || connected() != 1;
            return logged("peer link carried on by its other connection peer=" + peer_id_);
        },
        30s))
        << log();
    EXPECT_FALSE(counted_out) << log();
}

TEST_F(PeerLivenessE2e, RequestsSentOverALinkThatDiesFailAtOnceWhenTheOtherConnectionCarriesOn) {
    // The peer's second connection is read as its own but not registered; it stays alive.
    auto other = hello();
    ASSERT_TRUE(other);
    std::optional<KeepAlive> alive(std::in_place, *other);
    // Both go out on the registered connection, which then says nothing more.
    auto tasks = cluster_.typed_client(0);
    tasks->send(list_tasks());
    auto notes = cluster_.typed_client(0);
    notes->send(wire::client_message::ListNotes{peer_id_});
    auto listed = tasks->next<wire::server_message::TaskList>({}, 15s);
    auto refused = refusal(*notes, 15s);
    alive.reset();
    ASSERT_TRUE(logged("peer link carried on by its other connection peer=" + peer_id_)) << log();
    ASSERT_TRUE(listed) << log();
    EXPECT_NE(std::find(listed->unreachable_nodes.begin(), listed->unreachable_nodes.end(), peer_id_),
              listed->unreachable_nodes.end())
        << wire::serialize_server_message(*listed);
    ASSERT_TRUE(refused) << log();
    EXPECT_NE(refused->find("peer disconnected before responding"), std::string::npos) << *refused;
}

TEST_F(PeerLivenessE2e, ARequestWhoseLinkEndedFailsAfterTheGraceThoughThePeerIsBackOnAnother) {
    auto notes = cluster_.typed_client(0);
    notes->send(wire::client_message::ListNotes{peer_id_});
    ASSERT_TRUE(peer_->read_type("forwarded_request", 15s));
    // The peer goes (a restart, say) and is back at once on a new link, without the answer.
    peer_.reset();
    auto back = hello();
    ASSERT_TRUE(back);
    KeepAlive alive(*back);
    auto refused = refusal(*notes, 20s);
    ASSERT_TRUE(refused) << log();
    EXPECT_NE(refused->find("peer disconnected before responding"), std::string::npos) << *refused;
}

// The daemon sleeps past what its beats allow, while its peer, stalled as long (a host suspended
// whole, say), keeps the link: what the peer asked meanwhile is served once the daemon wakes, and
// so is what it asks after, without a second look at the link.
TEST_F(PeerLivenessE2e, APeerThatKeptItsLinkThroughTheDaemonsSleepIsServedOnWaking) {
    const std::string stands = "forwarded request read after a silence of this node's - its link stands, serving it";
    auto asks = [&](const Uuid& id) {
        send_peer(*peer_, wire::peer_message::ForwardedRequest{id, wire::serialize_client_message(list_tasks()), 4});
    };
    // Beats that tell their period, as a member's do: the peer judges the daemon by its own.
    auto beats = [&] {
        peer_->send_pong("velk-beat 1");
        keep_talking();
    };
    beats();
    cluster_.process(0).signal(SIGSTOP);
    const auto slept_at = std::chrono::steady_clock::now();
    const Uuid asleep = Uuid::new_v4();
    asks(asleep);
    // Past the four seconds its beats allow.
    wait_until([&] { return std::chrono::steady_clock::now() - slept_at >= 7s; }, 30s);
    cluster_.process(0).signal(SIGCONT);
    ASSERT_TRUE(forwarded_response(*peer_, asleep, 30s, beats)) << log();
    const Uuid awake = Uuid::new_v4();
    asks(awake);
    ASSERT_TRUE(forwarded_response(*peer_, awake, 30s, beats)) << log();
    const std::string text = log();
    const auto first = text.find(stands);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(stands, first + 1), std::string::npos) << text;
    EXPECT_EQ(connected(), 1);
}

TEST_F(PeerLivenessE2e, AKillWhoseAnswerWasLostIsNotReportedAsNotDone) {
    // A session of the peer's: a local one's record, under an id of its own and the peer's name.
    auto client = cluster_.typed_client(0);
    client->send(shell_request("/tmp", "here"));
    auto created = created_session(*client, "here", 60s);
    ASSERT_TRUE(created) << log();
    wire::SessionSnapshot theirs;
    theirs.info = created->session;
    theirs.info.id = Uuid::new_v4();
    theirs.node_id = Uuid::parse(peer_id_);
    theirs.generation = 1;
    const Uuid id = theirs.info.id;
    peer_->send_text(wire::serialize_peer_message(wire::PeerMessage(wire::peer_message::SessionUpserted{theirs})));
    ASSERT_TRUE(wait_until(
        [&] {
            keep_talking();
            client->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
            auto listed = client->next<wire::server_message::SessionList>({}, 10s);
            return listed && std::any_of(listed->sessions.begin(), listed->sessions.end(),
                                         [&](const wire::SessionInfo& s) { return s.id == id; });
        },
        30s))
        << log();
    // The kill reaches the peer, which goes without answering: it may have carried it out.
    kill_session(*client, id);
    ASSERT_TRUE(peer_->read_type("forwarded_request", 15s)) << log();
    peer_.reset();
    auto failed = refusal(*client, 30s);
    ASSERT_TRUE(failed) << log();
    EXPECT_NE(failed->find("peer disconnected before responding"), std::string::npos) << *failed;
    EXPECT_EQ(failed->find("the session was not killed"), std::string::npos) << *failed;
}

TEST_F(PeerLivenessE2e, APeerThatBeatsButSendsNoMessageIsCutAsWedged) {
    keep_talking();  // one message, then only the link's heartbeats
    read_in_background();
    ASSERT_TRUE(wait_until(
        [&] {
            return logged(
                "peer inbound-silent past wedge threshold - disconnecting to force reconnect + resnapshot peer=" +
                peer_id_);
        },
        60s))
        << log();
    EXPECT_FALSE(logged("peer link silent past its liveness limit - closing it as dead peer=" + peer_id_)) << log();
    EXPECT_TRUE(wait_until([&] { return connected() == 0; }, 10s));
}

TEST_F(PeerLivenessE2e, MessagesDroppedForAPeerThatStoppedReadingAreCaughtUpOnceItReadsAgain) {
    ASSERT_TRUE(peer_->read_type("state_snapshot", 30s));
    // Task changes are dropped when the link's queue is full, without cutting the link. Large ones
    // fill the socket's buffers and then the queue while the peer reads nothing (it keeps talking,
    // so it never looks silent).
    const std::string name(64 * 1024, 'n');
    auto client = cluster_.typed_client(0);
    for (int made = 0; made < 600; ++made) {
        client->send(never_due_task(name + std::to_string(made), "true", "/tmp"));
        // Heard from while it waits and after every one, however slow a loaded machine makes
        // them: a peer quiet for two heartbeats is not counted connected, and one quiet for four
        // is closed as dead.
        bool created = false;
        for (auto waited = 0s; !created && waited < 30s; waited += 1s) {
            created = client->next<wire::server_message::TaskCreated>({}, 1s).has_value();
            keep_talking();
        }
        ASSERT_TRUE(created) << made;
    }
    EXPECT_EQ(connected(), 1) << log();
    // Reading again, the peer gets all that was queued and then the state and what the node
    // announces of itself, as on a new link.
    auto snapshot = peer_->read_type("state_snapshot", 60s);
    ASSERT_TRUE(snapshot) << log();
    EXPECT_TRUE(logged("peer link drained after messages to it were dropped - catching it up peer=" + peer_id_))
        << log();
    EXPECT_TRUE(peer_->read_type("session_ownership_announce", 30s));
}

// A peer that speaks only in messages, as the protocol has it: no heartbeats, and when idle a
// metrics announce every 10 s. It reads all along (answering pings), but never beats.
class ProtocolPeerE2e : public ScriptedPeerE2e {
protected:
    ProtocolPeerE2e() { beats_ = false; }
    void TearDown() override {
        stop_ = true;
        if (talker_.joinable()) talker_.join();
        ScriptedPeerE2e::TearDown();
    }
    void idle_as_the_protocol_has_it() {
        talker_ = std::thread([this] {
            using Kind = WsTestClient::Message::Kind;
            const std::string announce = wire::serialize_peer_message(
                wire::PeerMessage(wire::peer_message::PeerMetricsAnnounce{wire::NodeMetricsSummary{}}));
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                if (std::chrono::steady_clock::now() >= next) {
                    try {
                        peer_->send_text(announce);
                    } catch (const std::exception&) {
                        ended_ = true;
                        return;
                    }
                    next += 10s;
                }
                const auto m = peer_->read(200ms);
                if (m.kind == Kind::closed || m.kind == Kind::error) {
                    ended_ = true;
                    return;
                }
            }
        });
    }
    std::atomic<bool> stop_{false}, ended_{false};
    std::thread talker_;
};

TEST_F(ProtocolPeerE2e, APeerThatSendsNoHeartbeatsStaysLinkedWhileItIdles) {
    idle_as_the_protocol_has_it();
    // A minute of idling is what is tested: the daemon is looked at every second meanwhile.
    const auto until = std::chrono::steady_clock::now() + 60s;
    int dropped = 0;
    while (std::chrono::steady_clock::now() < until && !ended_) {
        if (connected() != 1) ++dropped;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_FALSE(ended_) << log();
    EXPECT_EQ(dropped, 0) << log();
    EXPECT_FALSE(logged("peer link silent past its liveness limit")) << log();
    EXPECT_FALSE(logged("peer inbound-silent past wedge threshold")) << log();
    EXPECT_EQ(connected(), 1);
}

}  // namespace
}  // namespace velk::test
