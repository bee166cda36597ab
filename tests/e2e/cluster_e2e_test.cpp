// Three real velkd processes on loopback with the same cluster token form a cluster: links come
// up, records and sessions replicate, requests reach the owning node, session output is relayed
// to a client of another node, a wrong token is refused, and a restarted node catches up.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "e2e/cluster_steps.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

namespace cm = wire::client_message;
namespace sm = wire::server_message;

class ClusterE2e : public SharedClusterTest<ClusterE2e> {
protected:
    static void SetUpTestSuite() { start_shared(shared_options()); }
    static int peers_connected(const VelkdProcess& p) { return test::peers_connected(p, kTestToken); }
    bool project_listed(int i, const std::string& name) {
        auto c = connect_typed(i);
        c->send(request(wire::ClientMessage::Kind::ListProjects));
        auto list = c->next<sm::ProjectList>({}, 20s);
        return list && std::any_of(list->projects.begin(), list->projects.end(),
                                   [&](const wire::Project& p) { return p.name == name; });
    }
    bool session_listed(int i, const Uuid& id) {
        auto c = connect_typed(i);
        c->send(request(wire::ClientMessage::Kind::ListSessions));
        auto list = c->next<sm::SessionList>({}, 20s);
        return list && std::any_of(list->sessions.begin(), list->sessions.end(),
                                   [&](const wire::SessionInfo& s) { return s.id == id; });
    }
    std::string create_project(int i, const std::string& name) {
        cm::CreateProject m;
        m.name = name;
        m.working_dir = node(i).dir->path().string();
        auto created = ask<sm::ProjectCreated>(i, m);
        return created ? created->project.id.to_string() : std::string();
    }

    // A shell started on node i through `c`, claimed by it; its id, or nil (the failure recorded).
    Uuid claimed_shell(TypedClient& c, int i, const std::string& name) {
        const Uuid id = new_shell(c, node(i).dir->path(), name);
        if (id.is_nil() || !claim(c, id)) return Uuid::nil();
        return id;
    }
};

TEST_F(ClusterE2e, ClusterStatusListsTheConnectedMembers) {
    auto status = ask<sm::ClusterStatus>(0, request(wire::ClientMessage::Kind::ClusterStatus));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->cluster.node_id, node(0).id);
    std::vector<std::string> peers;
    for (const auto& p : status->cluster.peers) {
        peers.push_back(p.id.to_string());
        EXPECT_EQ(p.role, wire::NodeRole::Leader);
        EXPECT_TRUE(p.connected);
    }
    std::sort(peers.begin(), peers.end());
    std::vector<std::string> expected{node(1).id.to_string(), node(2).id.to_string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(peers, expected);
}

// The connected member with the lowest node id leads, as its /metrics says; the others follow.
TEST_F(ClusterE2e, OnlyTheLowestConnectedNodeIdReportsItselfLeader) {
    auto leads = [&](int i) {
        auto reply =
            http_request(node(i).process->port(), "GET", "/metrics", {{"Authorization", "Bearer " + kTestToken}});
        return reply.body.find("\nvelk_cluster_is_leader 1\n") != std::string::npos;
    };
    int lowest = 0;
    for (int i = 1; i < 3; ++i)
        if (node(i).id < node(lowest).id) lowest = i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(leads(i), i == lowest) << "node " << i;
}

TEST_F(ClusterE2e, ProjectCreatedOnOneNodeAppearsOnTheOthers) {
    ASSERT_FALSE(create_project(0, "shared-project").empty());
    EXPECT_TRUE(wait_until([&] { return project_listed(1, "shared-project"); }, 30s));
    EXPECT_TRUE(wait_until([&] { return project_listed(2, "shared-project"); }, 30s));
}

// A project goes on a member: pinned to a node id no member has, every request about it would be
// forwarded with nowhere to go, so it is refused as it is made (or moved there), and nobody lists it.
TEST_F(ClusterE2e, AProjectPinnedToANodeNoMemberHasIsRefused) {
    const Uuid nobody = Uuid::new_v4();
    const std::string refusal = "no member of this cluster has node id " + nobody.to_string();
    auto made = [&](const std::string& name, const Uuid& on) -> std::optional<wire::Project> {
        cm::CreateProject m;
        m.name = name;
        m.working_dir = node(0).dir->path().string();
        m.node_id = on.to_string();
        auto c = connect_typed(0);
        c->send(m);
        auto reply = c->next_matching([](const wire::ServerMessage& r) {
            return r.kind() == wire::ServerMessage::Kind::ProjectCreated ||
                   r.kind() == wire::ServerMessage::Kind::Error;
        });
        if (!reply) return std::nullopt;
        if (const auto* error = reply->get_if<sm::Error>()) {
            EXPECT_EQ(error->message, refusal) << name;
            return std::nullopt;
        }
        return reply->get_if<sm::ProjectCreated>()->project;
    };
    EXPECT_FALSE(made("pinned-to-nobody", nobody));
    const auto on_member = made("pinned-to-a-member", node(1).id);
    ASSERT_TRUE(on_member) << "a project for another member was refused";
    EXPECT_EQ(on_member->node_id, node(1).id);
    EXPECT_TRUE(wait_until([&] { return project_listed(2, "pinned-to-a-member"); }, 30s));

    cm::UpdateProject move;
    move.project_id = on_member->id;
    move.node_id = nobody.to_string();
    auto error = ask<sm::Error>(0, move);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, refusal);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(project_listed(i, "pinned-to-nobody")) << "node " << i;
    auto deleted = ask<sm::ProjectDeleted>(0, cm::DeleteProject{on_member->id});
    EXPECT_TRUE(deleted);
}

TEST_F(ClusterE2e, SessionOnAnotherNodeIsListedRelayedAndKilledEverywhere) {
    auto a = connect_typed(0, "alice");
    // Started through node A, served by node B.
    const Uuid id = new_shell(*a, node(1).dir->path(), "remote-shell", node(1).id);
    ASSERT_FALSE(id.is_nil()) << node(0).process->stderr_text();

    EXPECT_TRUE(wait_until([&] { return session_listed(0, id); }, 30s));
    EXPECT_TRUE(wait_until([&] { return session_listed(2, id); }, 30s));

    // A client of A sees the output of B's terminal, and its keystrokes reach it.
    ASSERT_TRUE(subscribe(*a, id));
    ASSERT_TRUE(claim(*a, id));
    type_into(*a, id, "echo relay-$((40+2))\n");
    std::string seen;
    EXPECT_TRUE(output_contains(*a, id, "relay-42", seen)) << seen;

    // Killed through C: gone everywhere.
    auto c = connect_typed(2);
    kill_session(*c, id);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return !session_listed(i, id); }, 30s)) << "node " << i;
}

// A follower on A of a session on B, resuming from a point B's ring no longer holds, is told to
// resync as B's own client is, instead of silently missing what was lost.
TEST_F(ClusterE2e, RemoteFollowerWhoseResumePointIsGoneIsToldToResync) {
    auto owner = connect_typed(1, "owner");
    const Uuid id = claimed_shell(*owner, 1, "flood");
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(subscribe(*owner, id));
    // More than the ring's 4 MiB, so its first chunks are gone.
    type_into(*owner, id, "head -c 5000000 /dev/zero | tr '\\000' Z; echo; echo end-$((9*9))\n");
    std::string tail;
    const bool flooded = wait_until(
        [&] {
            auto f = owner->frames().next([](const WsFrame& f) { return f.binary; }, 1s);
            if (auto out = f ? parse_output_frame(*f) : std::nullopt) {
                tail += out->bytes;
                if (tail.size() > 64) tail.erase(0, tail.size() - 64);
            }
            return tail.find("end-81") != std::string::npos;
        },
        120s);
    ASSERT_TRUE(flooded) << tail;

    const cm::SubscribeOutput resume{id, 1};
    auto local = connect_typed(1, "local-follower");
    local->send(resume);
    auto told_here = local->next<sm::ResyncRequired>({}, 30s);
    ASSERT_TRUE(told_here);
    auto remote = connect_typed(0, "remote-follower");
    remote->send(resume);
    auto told_there = remote->next<sm::ResyncRequired>({}, 30s);
    ASSERT_TRUE(told_there) << node(1).process->stderr_text();
    EXPECT_EQ(told_there->session_id, id);
    EXPECT_GE(told_there->last_seq, told_here->last_seq);
    kill_session(*owner, id);
}

// Clients of A following one session of B share one stream from B: the link carries its output
// once however many follow, and each of them gets all of it.
TEST_F(ClusterE2e, FollowersOnOneNodeShareOneStreamFromTheOwner) {
    auto owner = connect_typed(1, "owner");
    const Uuid id = claimed_shell(*owner, 1, "shared");
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(wait_until([&] { return session_listed(0, id); }, 30s));
    std::vector<std::unique_ptr<TypedClient>> followers;
    for (int i = 0; i < 3; ++i) {
        followers.push_back(connect_typed(0, "follower-" + std::to_string(i)));
        ASSERT_TRUE(subscribe(*followers.back(), id));
    }
    type_into(*owner, id, "echo shared-$((6*7))\n");
    for (auto& f : followers) {
        std::string seen;
        EXPECT_TRUE(output_contains(*f, id, "shared-42", seen)) << seen;
    }
    const std::string log = node(0).process->stderr_text();
    std::size_t subscriptions = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        subscriptions += line.find("subscribed to remote session output") != std::string::npos &&
                         line.find(id.to_string()) != std::string::npos;
    EXPECT_EQ(subscriptions, 1u) << log;
    kill_session(*owner, id);
}

// A session that runs on B, renamed and retitled there: the clients of A and C are pushed each
// new record, naming B, without listing, once per change; B's own clients hear of the changes as
// updates. Renamed and tagged through a client of C, the change is made on B, so B's later changes
// keep it.
TEST_F(ClusterE2e, ChangesOfASessionOnAnotherNodeArePushedOnceNamingTheNodeThatRunsIt) {
    using Kind = wire::ServerMessage::Kind;
    auto watcher_a = connect_typed(0, "watcher-a");
    auto watcher_b = connect_typed(1, "watcher-b");
    auto watcher_c = connect_typed(2, "watcher-c");
    // Started through A, served by B, and claimed there.
    auto requester = connect_typed(0, "requester");
    cm::NewSession request;
    request.working_dir = node(1).dir->path().string();
    request.mode = wire::SessionMode::Pty;
    request.name = "mirrored";
    request.command = "/bin/sh";
    request.node_id = node(1).id;
    requester->send(request);
    auto created = created_session(*requester, "mirrored");
    ASSERT_TRUE(created) << cluster_->logs();
    const Uuid id = created->session.id;
    auto owner = connect_typed(1, "owner");
    ASSERT_TRUE(claim(*owner, id));
    const Uuid b_id = node(1).id;
    ASSERT_TRUE(created_session(*watcher_b, "mirrored"));
    using Holds = std::function<bool(const wire::SessionInfo&)>;
    const Holds any = [](const wire::SessionInfo&) { return true; };
    const auto session_of = [](const wire::ServerMessage& m) -> const wire::SessionInfo* {
        if (const auto* c = m.get_if<sm::SessionCreated>()) return &c->session;
        if (const auto* u = m.get_if<sm::SessionUpdated>()) return &u->session;
        return nullptr;
    };
    // The next record of `kind` about the session that `c` is pushed, for which `holds` holds.
    const auto record = [&](TypedClient& c, Kind kind, const Holds& holds, std::chrono::milliseconds deadline) {
        return c.next(
            kind,
            [&](const wire::ServerMessage& m) {
                const auto* s = session_of(m);
                return s && s->id == id && holds(*s);
            },
            deadline);
    };
    // The record `c` is pushed as a new session for which `holds` holds; it names B.
    auto pushed = [&](TypedClient& c, const Holds& holds) -> std::optional<wire::ServerMessage> {
        auto m = record(c, Kind::SessionCreated, holds, 60s);
        EXPECT_TRUE(m) << cluster_->logs();
        if (m) {
            EXPECT_EQ(session_of(*m)->node_id, b_id) << wire::serialize_server_message(*m);
        }
        return m;
    };
    // Each record a client was pushed, as the text it came in.
    std::vector<std::string> records_a{wire::serialize_server_message(*created)}, records_c;
    auto keep = [](std::vector<std::string>& records, const std::optional<wire::ServerMessage>& m) {
        records.push_back(m ? wire::serialize_server_message(*m) : std::string());
    };
    // The claim taken on B: the record holding it, and the claim itself. A node that stores the
    // new session only once B has claimed it tells its clients the record it then holds, so the
    // first record pushed may hold the claim already.
    const Holds claimed = [](const wire::SessionInfo& s) { return s.claimed_by == "owner"; };
    for (auto* c : {watcher_a.get(), watcher_c.get()}) {
        auto& records = c == watcher_a.get() ? records_a : records_c;
        auto first = created_session(*c, "mirrored");
        ASSERT_TRUE(first) << cluster_->logs();
        if (!claimed(first->session)) {
            keep(records, wire::ServerMessage(*first));
            keep(records, pushed(*c, claimed));
        } else {
            EXPECT_EQ(first->session.node_id, b_id) << wire::serialize_server_message(*first);
            keep(records, wire::ServerMessage(*first));
        }
        EXPECT_TRUE(c->next<sm::SessionClaimed>([&](const sm::SessionClaimed& m) { return m.session_id == id; }, 60s));
    }

    auto renamer = connect_typed(2, "renamer");
    renamer->send(cm::RenameSession{id, "renamed-on-c"});
    ASSERT_TRUE(renamer->next<sm::SessionUpdated>({}, 30s));
    const Holds renamed_on_c = [](const wire::SessionInfo& s) { return s.name == "renamed-on-c"; };
    EXPECT_TRUE(record(*watcher_b, Kind::SessionUpdated, renamed_on_c, 60s));
    keep(records_a, pushed(*watcher_a, renamed_on_c));
    keep(records_c, pushed(*watcher_c, renamed_on_c));
    renamer->send(cm::TagSession{id, {"tagged-on-c"}});
    ASSERT_TRUE(renamer->next<sm::SessionTagsUpdated>({}, 30s));
    const std::vector<std::string> tags_given{"tagged-on-c"};
    const Holds tagged_on_c = [&](const wire::SessionInfo& s) { return s.tags == tags_given; };
    keep(records_a, pushed(*watcher_a, tagged_on_c));
    keep(records_c, pushed(*watcher_c, tagged_on_c));

    // B's next change of its own carries the name and tags given through C.
    type_into(*owner, id, "printf '\\033]0;busy-title\\007'\n");
    const Holds retitled = [](const wire::SessionInfo& s) { return s.terminal_title == "busy-title"; };
    for (auto* records : {&records_a, &records_c}) {
        auto m = pushed(records == &records_a ? *watcher_a : *watcher_c, retitled);
        keep(*records, m);
        ASSERT_TRUE(m);
        EXPECT_TRUE(renamed_on_c(*session_of(*m))) << records->back();
        EXPECT_TRUE(tagged_on_c(*session_of(*m))) << records->back();
    }
    EXPECT_TRUE(record(*watcher_b, Kind::SessionUpdated, retitled, 60s));

    owner->send(cm::RenameSession{id, "renamed-on-b"});
    ASSERT_TRUE(owner->next<sm::SessionUpdated>({}, 30s));
    const Holds renamed_on_b = [](const wire::SessionInfo& s) { return s.name == "renamed-on-b"; };
    keep(records_a, pushed(*watcher_a, renamed_on_b));
    keep(records_c, pushed(*watcher_c, renamed_on_b));
    EXPECT_TRUE(record(*watcher_b, Kind::SessionUpdated, renamed_on_b, 60s));

    // Once the session is gone everywhere, whatever its changes brought has arrived.
    kill_session(*owner, id);
    for (auto* c : {watcher_a.get(), watcher_b.get(), watcher_c.get()})
        ASSERT_TRUE(c->next<sm::SessionKilled>([&](const sm::SessionKilled& m) { return m.session_id == id; }, 60s));
    auto again = [](TypedClient& c, const std::string& text) {
        return c
            .next_matching([&](const wire::ServerMessage& m) { return wire::serialize_server_message(m) == text; }, 0s)
            .has_value();
    };
    EXPECT_FALSE(again(*requester, records_a.front()));
    for (const auto& r : records_a) EXPECT_FALSE(again(*watcher_a, r)) << r;
    for (const auto& r : records_c) EXPECT_FALSE(again(*watcher_c, r)) << r;
    EXPECT_FALSE(record(*watcher_a, Kind::SessionUpdated, any, 0s));
    EXPECT_FALSE(record(*watcher_b, Kind::SessionCreated, any, 0s));
}

// A client that follows a session of another node and goes away: its node tells the owner at
// once to stop sending, not at the output's next chunk; and an owner whose subscribing peer goes
// away ends the streams it served to it.
TEST_F(ClusterE2e, StreamsOfAFollowerThatLeavesEndAtOnce) {
    namespace pm = wire::peer_message;
    const Uuid owner = Uuid::new_v4();
    auto peer = fake_peer(node(0).peer_port, kTestClusterToken, owner);
    std::optional<KeepAlive> talking(std::in_place, *peer, KeepAlive::Reads::test);
    wire::SessionSnapshot remote;
    remote.info.id = Uuid::new_v4();
    remote.info.name = "on-the-stand-in";
    remote.info.working_dir = "/";
    remote.node_id = owner;
    remote.generation = 1;
    send_peer(*peer, pm::SessionUpserted{remote});
    const Uuid id = remote.info.id;
    ASSERT_TRUE(wait_until([&] { return session_listed(0, id); }, 30s));
    auto follower = connect_typed(0, "follower");
    follower->send(cm::SubscribeOutput{id, std::nullopt});
    auto subscribed = read_peer<pm::SubscribeOutput>(*peer);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->session_id, id);
    follower.reset();
    auto unsubscribed = read_peer<pm::UnsubscribeOutput>(*peer);
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(unsubscribed->subscriber_id, subscribed->subscriber_id);

    // The stand-in now follows a session of A, then leaves.
    auto a = connect_typed(0, "owner");
    const Uuid local = new_shell(*a, node(0).dir->path(), "followed-by-the-stand-in");
    ASSERT_FALSE(local.is_nil());
    send_peer(*peer, pm::SubscribeOutput{Uuid::new_v4(), local, std::nullopt});
    ASSERT_TRUE(claim(*a, local));
    // The shell's output reaches the stand-in: the stream is being served and waits for more.
    ASSERT_TRUE(wait_until(
        [&] {
            type_into(*a, local, "echo served\n");
            return peer
                ->next([](const WsFrame& f) { return f.binary && f.data.find("served") != std::string::npos; }, 2s)
                .has_value();
        },
        30s));
    talking.reset();
    peer.reset();
    EXPECT_TRUE(wait_until(
        [&] {
            return node(0).process->stderr_text().find("peer disconnected - aborted streaming tasks peer=" +
                                                       owner.to_string() + " aborted=1") != std::string::npos;
        },
        30s))
        << node(0).process->stderr_text();
    kill_session(*a, local);
}

// A peer that follows a session of this node gets what the session prints, from the first frame
// of the stream on: no frame of no output opens it, which a peer built to the protocol would take
// for output.
TEST_F(ClusterE2e, APeerFollowingASessionHereGetsOnlyItsOutput) {
    auto peer = fake_peer(node(0).peer_port, kTestClusterToken, Uuid::new_v4());
    KeepAlive talking(*peer, KeepAlive::Reads::test);
    auto a = connect_typed(0, "owner");
    const Uuid id = new_shell(*a, node(0).dir->path(), "followed-by-a-peer");
    ASSERT_FALSE(id.is_nil());
    const Uuid subscriber = Uuid::new_v4();
    send_peer(*peer, wire::peer_message::SubscribeOutput{subscriber, id, std::nullopt});
    ASSERT_TRUE(claim(*a, id));
    // Each frame of the stream, in order, until the shell's answer is among them.
    std::vector<wire::peer_message::SessionOutput> stream;
    ASSERT_TRUE(wait_until(
        [&] {
            type_into(*a, id, "echo followed\n");
            return peer
                ->next(
                    [&](const WsFrame& f) {
                        if (!f.binary) return false;
                        auto frame = wire::decode_peer_binary_frame(f.data);
                        if (frame.outcome != wire::PeerBinaryFrame::Outcome::Output ||
                            frame.output.subscriber_id != subscriber)
                            return false;
                        stream.push_back(frame.output);
                        return stream.back().data.find("followed") != std::string::npos;
                    },
                    2s)
                .has_value();
        },
        30s));
    for (std::size_t i = 0; i < stream.size(); ++i)
        EXPECT_FALSE(stream[i].data.empty())
            << "frame " << i << " of " << stream.size() << " (seq " << stream[i].seq << ") holds no output";
    kill_session(*a, id);
}

// Keystrokes for a session no node knows: the client's node offers them to each peer once, and
// each peer answers from what it holds instead of asking the cluster again.
TEST_F(ClusterE2e, InputForASessionNoNodeKnowsIsRefusedByEachPeerWithoutAskingFurther) {
    const Uuid id = Uuid::new_v4();
    auto c = connect_typed(0);
    type_into(*c, id, "ls\n");
    auto refused = c->next<sm::SessionUnknown>({}, 60s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->session_id, id);
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(wait_until(
            [&] {
                return node(i).process->stderr_text().find("forwarded send_pty_input failed session_id=" +
                                                           id.to_string()) != std::string::npos;
            },
            30s))
            << node(i).process->stderr_text();
    }
}

TEST_F(ClusterE2e, PeerWithAWrongTokenIsRefused) {
    TestCluster::Options o;
    o.nodes = 1;
    o.token = kTestToken;
    o.cluster_token = "not-the-cluster-token";
    o.extra_peers = {node(0).peer_address()};
    TestCluster strangers(o);
    strangers.start(0);
    ASSERT_TRUE(strangers.wait_healthy(0));
    auto& stranger = strangers.node(0);
    EXPECT_TRUE(wait_until(
        [&] {
            return stranger.process->stderr_text().find("peer rejected connection: invalid cluster token") !=
                   std::string::npos;
        },
        30s));
    EXPECT_TRUE(wait_until(
        [&] { return node(0).process->stderr_text().find("invalid cluster token from") != std::string::npos; }, 30s));
    EXPECT_EQ(peers_connected(*stranger.process), 0);
    // The gauge counts members heard from within 2 s, which a busy host can miss for a moment.
    EXPECT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 2; }, 30s));
    // Refused three times by every peer it dials, the stranger leaves its cluster to be adopted again.
    EXPECT_TRUE(wait_until(
        [&] {
            return stranger.process->stderr_text().find(
                       "cluster bridge: all peers rejected our token - leaving cluster for re-adoption") !=
                   std::string::npos;
        },
        90s))
        << stranger.process->stderr_text();
    const std::string log = stranger.process->stderr_text();
    EXPECT_NE(log.find("all configured peers have persistently rejected our cluster token - signalling self-healing "
                       "cluster leave"),
              std::string::npos);
    EXPECT_NE(log.find("consecutive=3"), std::string::npos);
    EXPECT_EQ(log.find("consecutive=4"), std::string::npos);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(stranger.process->config_path()).find("[cluster]") == std::string::npos; }, 30s))
        << read_file(stranger.process->config_path());
    EXPECT_TRUE(stranger.process->running());
    EXPECT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 2; }, 30s));
    // Neither token is ever written to a log.
    EXPECT_EQ(node(0).process->stderr_text().find(kTestClusterToken), std::string::npos);
    EXPECT_EQ(stranger.process->stderr_text().find("not-the-cluster-token"), std::string::npos);
}

// A member removed from the cluster cannot come back with the cluster's token: its hello is refused.
TEST_F(ClusterE2e, RemovedNodeIsRefusedAtHello) {
    const Uuid member_id = Uuid::new_v4();
    const std::string id = member_id.to_string();
    const wire::peer_message::PeerHello hello{member_id, kTestClusterToken, {}};
    auto member = std::make_unique<WsTestClient>(node(0).peer_port, Scripted{"/peer"});
    send_peer(*member, hello);
    auto ack = read_peer<wire::peer_message::PeerHelloAck>(*member, 10s);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->success) << ack->message.value_or("");
    ASSERT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 3; }, 30s));

    auto admin = connect_typed(0);
    admin->send(cm::RemoveNode{id});
    auto removed = admin->next<sm::ClusterActionAck>({}, 30s);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->ok) << removed->message;
    EXPECT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 2; }, 30s));
    member.reset();

    WsTestClient again(node(0).peer_port, Scripted{"/peer"});
    send_peer(again, hello);
    auto refused = read_peer<wire::peer_message::PeerHelloAck>(again, 10s);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(refused->message, "node has been removed from cluster");
    EXPECT_NE(again.read(10s).kind, WsTestClient::Message::Kind::text);
    const std::string log = node(0).process->stderr_text();
    EXPECT_NE(log.find("rejecting connection from removed node peer=" + id), std::string::npos) << log;
    EXPECT_NE(log.find("rejected removed node " + id + " from "), std::string::npos);
    EXPECT_EQ(peers_connected(*node(0).process), 2);
}

// A scripted peer on node A's peer port: clients, empty tokens, silence, malformed frames and
// forged answers are refused or ignored, and the cluster goes on.
TEST_F(ClusterE2e, HostilePeersAreRefusedWithoutDisturbingTheCluster) {
    const int port = node(0).peer_port;
    namespace pm = wire::peer_message;
    {
        // A client's login on the peer port: what it is told is no peer message, and is read as text.
        WsTestClient client(port, Scripted{"/peer"});
        client.send_text(wire::serialize_client_message(cm::Auth{kTestToken}));
        auto m = client.read(10s);
        ASSERT_TRUE(m.is_text());
        EXPECT_EQ(json_string(m.data, "code"), "wrong_port") << m.data;
        EXPECT_NE(client.read(10s).kind, WsTestClient::Message::Kind::text);
    }
    const auto hello = [](const std::string& token) { return pm::PeerHello{Uuid::new_v4(), token, {}}; };
    for (const std::string& token :
         std::vector<std::string>{"", "cluster-e2e-shared-secreT", kTestClusterToken + "x"}) {
        WsTestClient stranger(port, Scripted{"/peer"});
        send_peer(stranger, hello(token));
        // The answer is the first frame, and the last.
        auto ack = stranger.read(10s);
        ASSERT_TRUE(ack.is_text()) << token;
        auto decoded = decode_peer_strictly(ack.data);
        ASSERT_TRUE(decoded) << ack.data;
        const auto* refused = decoded->get_if<pm::PeerHelloAck>();
        ASSERT_TRUE(refused) << ack.data;
        EXPECT_FALSE(refused->success) << ack.data;
        EXPECT_EQ(refused->message, "invalid cluster token");
        EXPECT_NE(stranger.read(10s).kind, WsTestClient::Message::Kind::text);
    }

    WsTestClient fake(port, Scripted{"/peer"});
    send_peer(fake, hello(kTestClusterToken));
    auto ack = read_peer<pm::PeerHelloAck>(fake, 10s);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->success) << ack->message.value_or("");
    EXPECT_EQ(ack->node_id, node(0).id);
    ASSERT_TRUE(read_peer<pm::StateSnapshot>(fake, 10s));
    ASSERT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 3; }, 30s));
    // Frames that are no peer message: bytes on the wire.
    fake.send_text("{not json");
    fake.send_text(R"({"type":"no_such_message"})");
    // An answer to a request this peer was never sent is dropped.
    send_peer(fake, pm::ForwardedResponse{Uuid::new_v4(), "[]"});
    EXPECT_TRUE(wait_until(
        [&] { return node(0).process->stderr_text().find("dropping forwarded response") != std::string::npos; }, 30s));
    EXPECT_EQ(peers_connected(*node(0).process), 3);
    fake.send_close();
    EXPECT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 2; }, 30s));

    // A connection that never says hello is closed.
    WsTestClient silent(port, Scripted{"/peer"});
    EXPECT_NE(silent.read(60s).kind, WsTestClient::Message::Kind::timeout);
    // The members still replicate.
    ASSERT_FALSE(create_project(0, "after-hostile-peers").empty());
    EXPECT_TRUE(wait_until([&] { return project_listed(1, "after-hostile-peers"); }, 30s));
}

TEST_F(ClusterE2e, RestartedNodeCatchesUpBySnapshot) {
    node(2).process->stop();
    ASSERT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 1; }, 60s));
    ASSERT_FALSE(create_project(0, "made-while-c-was-down").empty());
    ASSERT_TRUE(wait_until([&] { return project_listed(1, "made-while-c-was-down"); }, 30s));
    cluster_->start(2);
    ASSERT_TRUE(cluster_->wait_healthy(2));
    EXPECT_TRUE(wait_until([&] { return project_listed(2, "made-while-c-was-down"); }, 60s))
        << node(2).process->stderr_text();
    EXPECT_TRUE(wait_until([&] { return peers_connected(*node(2).process) == 2; }, 60s));
}

}  // namespace
}  // namespace velk::test
