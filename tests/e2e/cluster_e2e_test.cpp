// Three real velkd processes on loopback with the same cluster token form a cluster: links come
// up, records and sessions replicate, requests reach the owning node, session output is relayed
// to a client of another node, a wrong token is refused, and a restarted node catches up.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

class ClusterE2e : public SharedClusterTest<ClusterE2e> {
protected:
    static void SetUpTestSuite() { start_shared(shared_options()); }
    static int peers_connected(const VelkdProcess& p) { return test::peers_connected(p, kTestToken); }
    // Whether the reply to `request` on node i contains `needle`.
    bool listed(int i, const std::string& request, const std::string& reply_type, const std::string& needle) {
        auto c = connect(i);
        c->send_text(request);
        auto reply = c->next_of_type(reply_type, 20s);
        return reply && reply->find(needle) != std::string::npos;
    }
    bool project_listed(int i, const std::string& name) {
        return listed(i, R"({"type":"list_projects"})", "project_list", toml_quoted(name));
    }
    bool session_listed(int i, const std::string& id) {
        return listed(i, R"({"type":"list_sessions"})", "session_list", toml_quoted(id));
    }
    std::string create_project(int i, const std::string& name) {
        auto c = connect(i);
        c->send_text(R"({"type":"create_project","name":)" + toml_quoted(name) + R"(,"working_dir":)" +
                     toml_quoted(node(i).dir->path().string()) + R"(,"run_as_users":{}})");
        auto reply = c->next_of_type("project_created", 30s);
        EXPECT_TRUE(reply);
        return reply ? json::parse(*reply).find("project")->find("id")->as_string() : std::string();
    }

    // A shell started on node i through `c`, claimed by it; its id, or "" (the failure recorded).
    std::string claimed_shell(WsTestClient& c, int i, const std::string& name) {
        c.send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(node(i).dir->path().string()) +
                    R"(,"mode":"pty","name":)" + toml_quoted(name) + R"(,"command":"/bin/sh"})");
        auto created = c.created_session(name);
        EXPECT_TRUE(created);
        if (!created) return {};
        std::string id = json::parse(*created).find("session")->find("id")->as_string();
        c.send_text(R"({"type":"claim_session","session_id":")" + id +
                    R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        EXPECT_TRUE(c.next_of_type("session_updated", 30s));
        return id;
    }

};

TEST_F(ClusterE2e, ClusterStatusListsTheConnectedMembers) {
    auto c = connect(0);
    c->send_text(R"({"type":"cluster_status"})");
    auto reply = c->next_of_type("cluster_status", 30s);
    ASSERT_TRUE(reply);
    auto v = json::parse(*reply);
    const auto* cluster = v.find("cluster");
    EXPECT_EQ(cluster->find("node_id")->as_string(), node(0).id.to_string());
    std::vector<std::string> peers;
    for (const auto& p : cluster->find("peers")->as_array()) {
        peers.push_back(p.find("id")->as_string());
        EXPECT_EQ(p.find("role")->as_string(), "leader");
        EXPECT_TRUE(p.find("connected")->as_bool());
    }
    std::sort(peers.begin(), peers.end());
    std::vector<std::string> expected{node(1).id.to_string(), node(2).id.to_string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(peers, expected) << *reply;
}

// The connected member with the lowest node id leads, as its /metrics says; the others follow.
TEST_F(ClusterE2e, OnlyTheLowestConnectedNodeIdReportsItselfLeader) {
    auto leads = [&](int i) {
        auto reply = http_request(node(i).process->port(), "GET", "/metrics", {{"Authorization", "Bearer " + kTestToken}});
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

TEST_F(ClusterE2e, SessionOnAnotherNodeIsListedRelayedAndKilledEverywhere) {
    auto a = connect(0, "alice");
    // Started through node A, served by node B.
    a->send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(node(1).dir->path().string()) +
                 R"(,"mode":"pty","name":"remote-shell","command":"/bin/sh","node_id":")" + node(1).id.to_string() + "\"}");
    auto created = a->created_session("remote-shell");
    ASSERT_TRUE(created) << node(0).process->stderr_text();
    const std::string id = json::parse(*created).find("session")->find("id")->as_string();

    EXPECT_TRUE(wait_until([&] { return session_listed(0, id); }, 30s));
    EXPECT_TRUE(wait_until([&] { return session_listed(2, id); }, 30s));

    // A client of A sees the output of B's terminal, and its keystrokes reach it.
    a->send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"}");
    ASSERT_TRUE(a->next_of_type("attached", 30s));
    a->send_text(R"({"type":"claim_session","session_id":")" + id +
                 R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    ASSERT_TRUE(a->next_of_type("session_updated", 30s));
    a->send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":"echo relay-$((40+2))\n"})");
    std::string seen;
    const bool relayed = wait_until(
        [&] {
            auto f = a->next([](const WsFrame& f) { return f.binary; }, 1s);
            if (auto out = f ? parse_output_frame(*f) : std::nullopt; out && out->session_id == id) seen += out->bytes;
            return seen.find("relay-42") != std::string::npos;
        },
        30s);
    EXPECT_TRUE(relayed) << seen;

    // Killed through C: gone everywhere.
    auto c = connect(2);
    c->send_text(R"({"type":"kill_session","session_id":")" + id + "\"}");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return !session_listed(i, id); }, 30s)) << "node " << i;
}

// A follower on A of a session on B, resuming from a point B's ring no longer holds, is told to
// resync as B's own client is, instead of silently missing what was lost.
TEST_F(ClusterE2e, RemoteFollowerWhoseResumePointIsGoneIsToldToResync) {
    auto owner = connect(1, "owner");
    const std::string id = claimed_shell(*owner, 1, "flood");
    ASSERT_FALSE(id.empty());
    owner->send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"}");
    ASSERT_TRUE(owner->next_of_type("attached", 30s));
    // More than the ring's 4 MiB, so its first chunks are gone.
    owner->send_text(R"({"type":"send_pty_input","session_id":")" + id +
                     R"(","data":"head -c 5000000 /dev/zero | tr '\\000' Z; echo; echo end-$((9*9))\n"})");
    std::string tail;
    const bool flooded = wait_until(
        [&] {
            auto f = owner->next([](const WsFrame& f) { return f.binary; }, 1s);
            if (auto out = f ? parse_output_frame(*f) : std::nullopt) {
                tail += out->bytes;
                if (tail.size() > 64) tail.erase(0, tail.size() - 64);
            }
            return tail.find("end-81") != std::string::npos;
        },
        120s);
    ASSERT_TRUE(flooded) << tail;

    const std::string resume = R"({"type":"subscribe_output","session_id":")" + id + R"(","from_seq":1})";
    auto local = connect(1, "local-follower");
    local->send_text(resume);
    auto told_here = local->next_of_type("resync_required", 30s);
    ASSERT_TRUE(told_here);
    const auto last_seq = std::stoull(*json_member(*told_here, "last_seq"));
    auto remote = connect(0, "remote-follower");
    remote->send_text(resume);
    auto told_there = remote->next_of_type("resync_required", 30s);
    ASSERT_TRUE(told_there) << node(1).process->stderr_text();
    EXPECT_EQ(json_string(*told_there, "session_id"), id);
    EXPECT_GE(std::stoull(*json_member(*told_there, "last_seq")), last_seq);
    owner->send_text(R"({"type":"kill_session","session_id":")" + id + "\"}");
}

// Clients of A following one session of B share one stream from B: the link carries its output
// once however many follow, and each of them gets all of it.
TEST_F(ClusterE2e, FollowersOnOneNodeShareOneStreamFromTheOwner) {
    auto owner = connect(1, "owner");
    const std::string id = claimed_shell(*owner, 1, "shared");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_until([&] { return session_listed(0, id); }, 30s));
    std::vector<std::unique_ptr<WsTestClient>> followers;
    for (int i = 0; i < 3; ++i) {
        followers.push_back(connect(0, "follower-" + std::to_string(i)));
        followers.back()->send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"}");
        ASSERT_TRUE(followers.back()->next_of_type("attached", 30s));
    }
    owner->send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":"echo shared-$((6*7))\n"})");
    for (auto& f : followers) {
        std::string seen;
        EXPECT_TRUE(wait_until(
            [&] {
                auto frame = f->next([](const WsFrame& w) { return w.binary; }, 1s);
                if (auto out = frame ? parse_output_frame(*frame) : std::nullopt; out && out->session_id == id)
                    seen += out->bytes;
                return seen.find("shared-42") != std::string::npos;
            },
            30s))
            << seen;
    }
    const std::string log = node(0).process->stderr_text();
    std::size_t subscriptions = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        subscriptions += line.find("subscribed to remote session output") != std::string::npos &&
                         line.find(id) != std::string::npos;
    EXPECT_EQ(subscriptions, 1u) << log;
    owner->send_text(R"({"type":"kill_session","session_id":")" + id + "\"}");
}

// A session that runs on B, renamed and retitled there: the clients of A and C are pushed each
// new record, naming B, without listing, once per change; B's own clients hear of the changes as
// updates. Renamed and tagged through a client of C, the change is made on B, so B's later changes
// keep it.
TEST_F(ClusterE2e, ChangesOfASessionOnAnotherNodeArePushedOnceNamingTheNodeThatRunsIt) {
    auto watcher_a = connect(0, "watcher-a");
    auto watcher_b = connect(1, "watcher-b");
    auto watcher_c = connect(2, "watcher-c");
    // Started through A, served by B, and claimed there.
    auto requester = connect(0, "requester");
    requester->send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(node(1).dir->path().string()) +
                         R"(,"mode":"pty","name":"mirrored","command":"/bin/sh","node_id":")" + node(1).id.to_string() +
                         "\"}");
    auto created = requester->created_session("mirrored");
    ASSERT_TRUE(created) << cluster_->logs();
    const std::string id = *json_field(*created, "id");
    auto owner = connect(1, "owner");
    owner->send_text(R"({"type":"claim_session","session_id":")" + id +
                     R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    ASSERT_TRUE(owner->next_of_type("session_updated", 30s));
    const std::string b_id = node(1).id.to_string();
    ASSERT_TRUE(watcher_b->created_session("mirrored"));
    auto frame_of = [&](const std::string& type, const std::string& needle) {
        return [&, type, needle](const WsFrame& f) {
            auto named = json_string(f.data, "session_id");
            if (!named) named = json_field(f.data, "id");
            return !f.binary && json_string(f.data, "type") == type && named == id &&
                   f.data.find(needle) != std::string::npos;
        };
    };
    // The record `c` is pushed as a new session whose record holds `needle`; it names B.
    auto pushed = [&](WsTestClient& c, const std::string& needle) -> std::string {
        auto f = c.next(frame_of("session_created", needle), 60s);
        EXPECT_TRUE(f) << needle << "\n" << cluster_->logs();
        if (!f) return {};
        EXPECT_EQ(json_field(f->data, "node_id"), b_id) << f->data;
        return f->data;
    };
    std::vector<std::string> records_a{*created}, records_c;
    // The claim taken on B: the record holding it, and the claim itself. A node that stores the
    // new session only once B has claimed it tells its clients the record it then holds, so the
    // first record pushed may hold the claim already.
    const std::string claimed = R"("claimed_by":"owner")";
    for (auto* c : {watcher_a.get(), watcher_c.get()}) {
        auto& records = c == watcher_a.get() ? records_a : records_c;
        auto first = c->created_session("mirrored");
        ASSERT_TRUE(first) << cluster_->logs();
        if (first->find(claimed) == std::string::npos) {
            records.push_back(*first);
            records.push_back(pushed(*c, claimed));
        } else {
            EXPECT_EQ(json_field(*first, "node_id"), b_id) << *first;
            records.push_back(*first);
        }
        EXPECT_TRUE(c->next(frame_of("session_claimed", ""), 60s));
    }

    auto renamer = connect(2, "renamer");
    renamer->send_text(R"({"type":"rename_session","session_id":")" + id + R"(","name":"renamed-on-c"})");
    ASSERT_TRUE(renamer->next_of_type("session_updated", 30s));
    EXPECT_TRUE(watcher_b->next(frame_of("session_updated", R"("name":"renamed-on-c")"), 60s));
    records_a.push_back(pushed(*watcher_a, R"("name":"renamed-on-c")"));
    records_c.push_back(pushed(*watcher_c, R"("name":"renamed-on-c")"));
    renamer->send_text(R"({"type":"tag_session","session_id":")" + id + R"(","tags":["tagged-on-c"]})");
    ASSERT_TRUE(renamer->next_of_type("session_tags_updated", 30s));
    records_a.push_back(pushed(*watcher_a, R"("tags":["tagged-on-c"])"));
    records_c.push_back(pushed(*watcher_c, R"("tags":["tagged-on-c"])"));

    // B's next change of its own carries the name and tags given through C.
    owner->send_text(R"({"type":"send_pty_input","session_id":")" + id +
                     R"(","data":"printf '\\033]0;busy-title\\007'\n"})");
    const std::string retitled = R"("terminal_title":"busy-title")";
    for (auto* records : {&records_a, &records_c}) {
        records->push_back(pushed(records == &records_a ? *watcher_a : *watcher_c, retitled));
        EXPECT_NE(records->back().find(R"("name":"renamed-on-c")"), std::string::npos) << records->back();
        EXPECT_NE(records->back().find(R"("tags":["tagged-on-c"])"), std::string::npos) << records->back();
    }
    EXPECT_TRUE(watcher_b->next(frame_of("session_updated", retitled), 60s));

    owner->send_text(R"({"type":"rename_session","session_id":")" + id + R"(","name":"renamed-on-b"})");
    ASSERT_TRUE(owner->next_of_type("session_updated", 30s));
    const std::string renamed_on_b = R"("name":"renamed-on-b")";
    records_a.push_back(pushed(*watcher_a, renamed_on_b));
    records_c.push_back(pushed(*watcher_c, renamed_on_b));
    EXPECT_TRUE(watcher_b->next(frame_of("session_updated", renamed_on_b), 60s));

    // Once the session is gone everywhere, whatever its changes brought has arrived.
    owner->send_text(R"({"type":"kill_session","session_id":")" + id + "\"}");
    for (auto* c : {watcher_a.get(), watcher_b.get(), watcher_c.get()})
        ASSERT_TRUE(c->next(frame_of("session_killed", id), 60s));
    auto again = [](WsTestClient& c, const std::string& record) {
        return c.next([&](const WsFrame& f) { return f.data == record; }, 0s).has_value();
    };
    EXPECT_FALSE(again(*requester, *created));
    for (const auto& r : records_a) EXPECT_FALSE(again(*watcher_a, r)) << r;
    for (const auto& r : records_c) EXPECT_FALSE(again(*watcher_c, r)) << r;
    EXPECT_FALSE(watcher_a->next(frame_of("session_updated", ""), 0s));
    EXPECT_FALSE(watcher_b->next(frame_of("session_created", ""), 0s));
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
    peer->send_text(wire::serialize_peer_message(wire::PeerMessage(pm::SessionUpserted{remote})));
    const std::string id = remote.info.id.to_string();
    ASSERT_TRUE(wait_until([&] { return session_listed(0, id); }, 30s));
    auto follower = connect(0, "follower");
    follower->send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"}");
    auto subscribed = peer->read_type("subscribe_output", 30s);
    ASSERT_TRUE(subscribed);
    follower.reset();
    auto unsubscribed = peer->read_type("unsubscribe_output", 30s);
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(json_string(*unsubscribed, "subscriber_id"), json_string(*subscribed, "subscriber_id"));

    // The stand-in now follows a session of A, then leaves.
    auto a = connect(0, "owner");
    a->send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(node(0).dir->path().string()) +
                 R"(,"mode":"pty","name":"followed-by-the-stand-in","command":"/bin/sh"})");
    auto created = a->created_session("followed-by-the-stand-in");
    ASSERT_TRUE(created);
    const std::string local = json::parse(*created).find("session")->find("id")->as_string();
    peer->send_text(R"({"type":"subscribe_output","subscriber_id":")" + Uuid::new_v4().to_string() +
                    R"(","session_id":")" + local + "\"}");
    a->send_text(R"({"type":"claim_session","session_id":")" + local +
                 R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    ASSERT_TRUE(a->next_of_type("session_updated", 30s));
    // The shell's output reaches the stand-in: the stream is being served and waits for more.
    ASSERT_TRUE(wait_until(
        [&] {
            a->send_text(R"({"type":"send_pty_input","session_id":")" + local + R"(","data":"echo served\n"})");
            return peer->next([](const WsFrame& f) { return f.binary && f.data.find("served") != std::string::npos; }, 2s)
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
    a->send_text(R"({"type":"kill_session","session_id":")" + local + "\"}");
}

// A peer that follows a session of this node gets what the session prints, from the first frame
// of the stream on: no frame of no output opens it, which a peer built to the protocol would take
// for output.
TEST_F(ClusterE2e, APeerFollowingASessionHereGetsOnlyItsOutput) {
    auto peer = fake_peer(node(0).peer_port, kTestClusterToken, Uuid::new_v4());
    KeepAlive talking(*peer, KeepAlive::Reads::test);
    auto a = connect(0, "owner");
    a->send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(node(0).dir->path().string()) +
                 R"(,"mode":"pty","name":"followed-by-a-peer","command":"/bin/sh"})");
    auto created = a->created_session("followed-by-a-peer");
    ASSERT_TRUE(created);
    const std::string id = json::parse(*created).find("session")->find("id")->as_string();
    const Uuid subscriber = Uuid::new_v4();
    peer->send_text(R"({"type":"subscribe_output","subscriber_id":")" + subscriber.to_string() +
                    R"(","session_id":")" + id + "\"}");
    a->send_text(R"({"type":"claim_session","session_id":")" + id +
                 R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    ASSERT_TRUE(a->next_of_type("session_updated", 30s));
    // Each frame of the stream, in order, until the shell's answer is among them.
    std::vector<wire::peer_message::SessionOutput> stream;
    ASSERT_TRUE(wait_until(
        [&] {
            a->send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":"echo followed\n"})");
            return peer
                ->next(
                    [&](const WsFrame& f) {
                        if (!f.binary) return false;
                        auto frame = wire::decode_peer_binary_frame(f.data);
                        if (frame.outcome != wire::PeerBinaryFrame::Outcome::Output || frame.output.subscriber_id != subscriber)
                            return false;
                        stream.push_back(frame.output);
                        return stream.back().data.find("followed") != std::string::npos;
                    },
                    2s)
                .has_value();
        },
        30s));
    for (std::size_t i = 0; i < stream.size(); ++i)
        EXPECT_FALSE(stream[i].data.empty()) << "frame " << i << " of " << stream.size() << " (seq " << stream[i].seq
                                             << ") holds no output";
    a->send_text(R"({"type":"kill_session","session_id":")" + id + "\"}");
}

// Keystrokes for a session no node knows: the client's node offers them to each peer once, and
// each peer answers from what it holds instead of asking the cluster again.
TEST_F(ClusterE2e, InputForASessionNoNodeKnowsIsRefusedByEachPeerWithoutAskingFurther) {
    const std::string id = Uuid::new_v4().to_string();
    auto c = connect(0);
    c->send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":"ls\n"})");
    auto refused = c->next_of_type("session_unknown", 60s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(json_string(*refused, "session_id").value_or(""), id) << *refused;
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(wait_until(
            [&] {
                return node(i).process->stderr_text().find("forwarded send_pty_input failed session_id=" + id) !=
                       std::string::npos;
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
        [&] { return stranger.process->stderr_text().find("peer rejected connection: invalid cluster token") != std::string::npos; },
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
                       "cluster bridge: all peers rejected our token - leaving cluster for re-adoption") != std::string::npos;
        },
        90s))
        << stranger.process->stderr_text();
    const std::string log = stranger.process->stderr_text();
    EXPECT_NE(log.find("all configured peers have persistently rejected our cluster token - signalling self-healing "
                       "cluster leave"), std::string::npos);
    EXPECT_NE(log.find("consecutive=3"), std::string::npos);
    EXPECT_EQ(log.find("consecutive=4"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return read_file(stranger.process->config_path()).find("[cluster]") == std::string::npos; },
                           30s))
        << read_file(stranger.process->config_path());
    EXPECT_TRUE(stranger.process->running());
    EXPECT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 2; }, 30s));
    // Neither token is ever written to a log.
    EXPECT_EQ(node(0).process->stderr_text().find(kTestClusterToken), std::string::npos);
    EXPECT_EQ(stranger.process->stderr_text().find("not-the-cluster-token"), std::string::npos);
}

// A member removed from the cluster cannot come back with the cluster's token: its hello is refused.
TEST_F(ClusterE2e, RemovedNodeIsRefusedAtHello) {
    const std::string id = Uuid::new_v4().to_string();
    const std::string hello = R"({"type":"peer_hello","node_id":")" + id + R"(","cluster_token":")" + kTestClusterToken + "\"}";
    auto member = std::make_unique<WsTestClient>(node(0).peer_port, Scripted{"/peer"});
    member->send_text(hello);
    auto ack = member->read_type("peer_hello_ack", 10s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(json_member(*ack, "success"), "true") << *ack;
    ASSERT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 3; }, 30s));

    auto admin = connect(0);
    admin->send_text(R"({"type":"remove_node","node_id":")" + id + "\"}");
    auto removed = admin->next_of_type("cluster_action_ack", 30s);
    ASSERT_TRUE(removed);
    EXPECT_EQ(json_member(*removed, "ok"), "true") << *removed;
    EXPECT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 2; }, 30s));
    member.reset();

    WsTestClient again(node(0).peer_port, Scripted{"/peer"});
    again.send_text(hello);
    auto refused = again.read_type("peer_hello_ack", 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(json_member(*refused, "success"), "false") << *refused;
    EXPECT_EQ(json_string(*refused, "message"), "node has been removed from cluster");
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
    {
        WsTestClient client(port, Scripted{"/peer"});
        client.send_text(R"({"type":"auth","token":")" + kTestToken + "\"}");
        auto m = client.read(10s);
        ASSERT_TRUE(m.is_text());
        EXPECT_EQ(json_string(m.data, "code"), "wrong_port") << m.data;
        EXPECT_NE(client.read(10s).kind, WsTestClient::Message::Kind::text);
    }
    const auto hello = [](const std::string& id, const std::string& token) {
        return R"({"type":"peer_hello","node_id":")" + id + R"(","cluster_token":")" + token + "\"}";
    };
    for (const std::string& token : std::vector<std::string>{"", "cluster-e2e-shared-secreT", kTestClusterToken + "x"}) {
        WsTestClient stranger(port, Scripted{"/peer"});
        stranger.send_text(hello(Uuid::new_v4().to_string(), token));
        auto ack = stranger.read(10s);
        ASSERT_TRUE(ack.is_text()) << token;
        EXPECT_EQ(json_string(ack.data, "type"), "peer_hello_ack");
        EXPECT_EQ(json_member(ack.data, "success"), "false") << ack.data;
        EXPECT_EQ(json_string(ack.data, "message"), "invalid cluster token");
        EXPECT_NE(stranger.read(10s).kind, WsTestClient::Message::Kind::text);
    }

    WsTestClient fake(port, Scripted{"/peer"});
    fake.send_text(hello(Uuid::new_v4().to_string(), kTestClusterToken));
    auto ack = fake.read_type("peer_hello_ack", 10s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(json_member(*ack, "success"), "true") << *ack;
    EXPECT_EQ(json_string(*ack, "node_id"), node(0).id.to_string());
    ASSERT_TRUE(fake.read_type("state_snapshot", 10s));
    ASSERT_TRUE(wait_until([&] { return peers_connected(*node(0).process) == 3; }, 30s));
    fake.send_text("{not json");
    fake.send_text(R"({"type":"no_such_message"})");
    // An answer to a request this peer was never sent is dropped.
    fake.send_text(R"({"type":"forwarded_response","request_id":")" + Uuid::new_v4().to_string() +
                   R"(","payload":"[]"})");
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
