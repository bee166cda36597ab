// What a client of one node drives on that node's peers: new cluster settings, sent to every
// peer; the tunnel switch, acknowledged by each peer before the node restarts; a daemon update
// handed to a peer, whose answer comes back to the client. The peers are our own, admitted on the
// daemon's peer port, so the test sees exactly what the daemon sends them and answers as it likes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "support/cluster_fixture.hpp"
#include "support/held_process.hpp"
#include "support/peer_frames.hpp"
#include "support/stub_http_server.hpp"
#include "support/typed_client.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace pm = wire::peer_message;
using namespace std::chrono_literals;

struct FakePeer {
    Uuid id = Uuid::new_v4();
    std::unique_ptr<WsTestClient> link;
};

class DrivenPeersE2e : public ::testing::Test {
protected:
    DrivenPeersE2e() : cluster_(options()) {}
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.nodes = 1;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        // A switched-on tunnel must not reach out past loopback.
        o.extra_config = "user_secret = \"old-secret\"\n[tunnel]\nrelay_url = \"https://127.0.0.1:9\"\n";
        o.env["SPDLOG_LEVEL"] = "info,velk_daemon::cluster::transport=debug";
        o.unset_env = {"NOTIFY_SOCKET", "INVOCATION_ID", "MANAGERPID"};
        return o;
    }
    void SetUp() override {
        cluster_.start(0);
        ASSERT_TRUE(cluster_.wait_healthy(0));
        process_ = &cluster_.process(0);
        serving_ = process_->pid();
    }
    void TearDown() override {
        // A restarted daemon writes only to its log file.
        if (HasFailure() && process_) {
            std::string log;
            try {
                log = read_file(process_->data_dir() / "velkd.log");
            } catch (const std::exception&) {
            }
            std::fprintf(stderr, "velkd log:\n%s\n", log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
        }
        replacement_.stop();
    }

    // Admitted with the cluster token, as a node of the cluster would be.
    void admit(FakePeer& peer) {
        peer.link = admitted_peer(cluster_.node(0).peer_port, kTestClusterToken, peer.id);
        ASSERT_FALSE(HasFailure());
    }
    // What the daemon sends `peer`, within 30 s. It and the `others` talk while it waits: a peer
    // quiet for 4 s is closed as dead, and on a busy host the daemon can take that long to get to
    // a peer, or to the next one in turn.
    template <typename T>
    std::optional<T> awaited(FakePeer& peer, std::vector<FakePeer*> others = {}) {
        others.push_back(&peer);
        std::optional<T> got;
        for (auto waited = 0s; !got && waited < 30s; waited += 1s) {
            for (auto* other : others)
                if (other->link) {
                    try {
                        send_peer(*other->link, pm::PeerCliVersionAnnounce{"9.9.9"});
                    } catch (const std::exception&) {
                    }
                }
            got = read_peer<T>(*peer.link, 1s);
        }
        return got;
    }
    // The reply of type T to `request` (a test failure when none comes).
    template <typename T>
    T request(const wire::ClientMessage& request, std::chrono::milliseconds deadline = 60s) {
        TypedClient client(process_->port(), kTestToken);
        client.send(request);
        auto reply = client.next<T>({}, deadline);
        EXPECT_TRUE(reply) << "no answer to " << wire::serialize_client_message(request);
        return reply.value_or(T{});
    }
    sm::ClusterConfig stored_config() {
        return request<sm::ClusterConfig>(wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
    }
    // The daemon ends its run and a new process serves the same installation.
    void expect_restarted() {
        const pid_t old = serving_;
        if (old == process_->pid()) {
            ASSERT_EQ(process_->wait_exit(), 0);
        }
        ASSERT_TRUE(await_replacement(*process_, old, replacement_,
                                      [&] { return http_get(process_->port(), "/health").body == "ok"; }));
        serving_ = replacement_.pid();
    }

    TestCluster cluster_;
    VelkdProcess* process_ = nullptr;
    pid_t serving_ = 0;
    HeldProcess replacement_;  // what serves once a restart replaced the test's own process
};

TEST_F(DrivenPeersE2e, ClusterSettingsAreSavedSentToPeersAndListedPeersDialled) {
    FakePeer peer;
    admit(peer);
    // An address nobody has linked yet: the daemon dials it after the first back-off, 10 s.
    StubHttpServer listed([](const StubRequest&) {
        StubResponse refused;
        refused.status = 404;
        return refused;
    });
    const std::string listed_address = "127.0.0.1:" + std::to_string(listed.port());

    const auto sent = std::chrono::steady_clock::now();
    cm::UpdateClusterConfig update;
    update.peers = std::vector<std::string>{listed_address};
    update.advertise_addresses = std::vector<std::string>{};
    update.user_secret = "";
    update.keyboard_shortcuts = wire::HashMap<std::string>{};
    update.keyboard_shortcuts->emplace_back("new_session", "ctrl+shift+n");
    update.tunnel_enabled = true;
    auto ack = request<sm::ClusterActionAck>(update);
    EXPECT_EQ(ack.action, "update_cluster_config");
    EXPECT_TRUE(ack.ok);
    EXPECT_EQ(ack.message, "Cluster config saved and applied to cluster.");

    // The settings a peer got on joining came earlier; the new ones list the new address.
    std::optional<pm::SyncClusterConfig> sync;
    ASSERT_TRUE(wait_until(
        [&] {
            sync = awaited<pm::SyncClusterConfig>(peer);
            return sync && std::find(sync->peers.begin(), sync->peers.end(), listed_address) != sync->peers.end();
        },
        30s));
    const auto sync_text = wire::serialize_peer_message(*sync);
    EXPECT_EQ(sync->cluster_token, kTestClusterToken);
    EXPECT_EQ(sync->tunnel_enabled, true) << sync_text;
    EXPECT_EQ(sync->tunnel_enabled_updated_at, std::nullopt) << sync_text;

    const auto dialled = [&] {
        for (const auto& r : listed.requests())
            if (r.target == "/peer") return true;
        return false;
    };
    // Judged only while the back-off surely has not run out.
    if (std::chrono::steady_clock::now() - sent < 8s) {
        EXPECT_FALSE(dialled()) << "dialled before the back-off";
    }
    EXPECT_TRUE(wait_until(dialled, 40s));
    // The refused dial is logged quietly, as a reconnect attempt.
    const std::string failed = "reconnect attempt failed: connecting to peer at ws://" + listed_address + "/peer";
    EXPECT_TRUE(wait_until([&] { return cluster_.logs().find(failed) != std::string::npos; }, 30s)) << failed;
    EXPECT_EQ(cluster_.logs().find("peer connect failed"), std::string::npos);

    const std::string config = read_file(process_->config_path());
    EXPECT_EQ(config.find("old-secret"), std::string::npos) << config;
    EXPECT_NE(config.find("ctrl+shift+n"), std::string::npos) << config;
    EXPECT_NE(config.find("secret_key"), std::string::npos) << config;
    EXPECT_EQ(config.find("enabled_updated_at"), std::string::npos) << config;
    const auto stored = stored_config();
    const auto stored_text = wire::serialize_server_message(stored);
    EXPECT_FALSE(stored.has_user_secret) << stored_text;
    EXPECT_NE(std::find(stored.peers.begin(), stored.peers.end(), listed_address), stored.peers.end()) << stored_text;
    EXPECT_TRUE(stored.tunnel_enabled) << stored_text;
    // Settings apply without a restart.
    EXPECT_TRUE(process_->running());
    EXPECT_EQ(process_->lock_pid(), process_->pid());
}

TEST_F(DrivenPeersE2e, TunnelSwitchWaitsForEveryPeerThenRestarts) {
    // One peer refuses: the others' count and its reason are told, and this node restarts anyway.
    {
        FakePeer peer;
        admit(peer);
        TypedClient client(process_->port(), kTestToken);
        client.send(cm::RelayTunnelEnable{true});
        auto asked = awaited<pm::SetTunnelEnabled>(peer);
        ASSERT_TRUE(asked);
        EXPECT_TRUE(asked->enabled);
        const std::string updated_at = std::to_string(asked->updated_at);
        send_peer(*peer.link, pm::SetTunnelEnabledAck{false, "no relay here"});
        auto ack = client.next<sm::TunnelSetupAck>({}, 60s);
        ASSERT_TRUE(ack);
        EXPECT_FALSE(ack->ok);
        EXPECT_EQ(ack->message,
                  "Velk Tunnel enabled on 1 node(s); 1 failed: " + peer.id.to_string() + ": no relay here");
        const std::string config = read_file(process_->config_path());
        EXPECT_NE(config.find("enabled_updated_at = " + updated_at), std::string::npos) << updated_at << "\n" << config;
        expect_restarted();
    }
    // Switched off again: one peer agrees, one goes away before it answers.
    FakePeer agrees, leaves;
    admit(agrees);
    admit(leaves);
    TypedClient client(process_->port(), kTestToken);
    client.send(cm::RelayTunnelEnable{false});
    // The peers are asked one after another, in the order of their ids.
    auto answer = [&](FakePeer& peer) {
        auto asked = awaited<pm::SetTunnelEnabled>(peer, {&agrees, &leaves});
        ASSERT_TRUE(asked);
        EXPECT_FALSE(asked->enabled);
        if (&peer == &leaves)
            leaves.link.reset();
        else
            send_peer(*peer.link, pm::SetTunnelEnabledAck{true, "tunnel disabled, restarting"});
    };
    for (auto* peer : agrees.id < leaves.id ? std::array{&agrees, &leaves} : std::array{&leaves, &agrees})
        answer(*peer);
    auto ack = client.next<sm::TunnelSetupAck>({}, 60s);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->ok);
    EXPECT_EQ(ack->message, "Velk Tunnel disabled on 2 node(s); 1 failed: " + leaves.id.to_string() +
                                ": target peer disconnected before sending SetTunnelEnabledAck");
    expect_restarted();
    EXPECT_FALSE(stored_config().tunnel_enabled);
}

TEST_F(DrivenPeersE2e, DaemonUpdateIsHandedToThePeerAndItsAnswerRelayed) {
    FakePeer peer;
    admit(peer);
    TypedClient client(process_->port(), kTestToken);
    const wire::Bytes binary{0x7f, 'E', 'L', 'F', 2, 1, 1};
    client.send(cm::UpdateNodeDaemon{peer.id.to_string(), "linux-x64", binary});
    auto handed = awaited<pm::UpdateDaemon>(peer);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->platform, "linux-x64");
    EXPECT_EQ(handed->binary, binary);
    send_peer(*peer.link, pm::UpdateDaemonAck{true, "daemon updated (platform: linux-x64) - restarting"});
    auto ack = client.next<sm::DaemonUpdateAck>({}, 60s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->node_id, peer.id.to_string());
    EXPECT_TRUE(ack->ok);
    EXPECT_EQ(ack->message, "daemon updated (platform: linux-x64) - restarting");

    const std::string stranger = Uuid::new_v4().to_string();
    auto unreachable = request<sm::DaemonUpdateAck>(cm::UpdateNodeDaemon{stranger, "linux-x64", wire::Bytes{0}});
    EXPECT_FALSE(unreachable.ok);
    EXPECT_EQ(unreachable.message, "Peer update failed: peer not connected: " + stranger);
    auto malformed = request<sm::ClusterActionAck>(cm::UpdateNodeDaemon{"not-a-node", "linux-x64", wire::Bytes{0}});
    EXPECT_FALSE(malformed.ok);
    EXPECT_EQ(malformed.message, "invalid node_id format");
    // The node itself went on serving.
    EXPECT_EQ(process_->lock_pid(), process_->pid());
}

}  // namespace
}  // namespace velk::test
