// Three real velkd processes on loopback under trouble: the same record edited on two nodes at
// once ends the same on all three, and a member frozen (SIGSTOP) is cut by its peers, once its
// link has been silent for a few heartbeats or as soon as its queue is full, is dialled again
// every second, and once it runs again reconnects and catches up by snapshot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <thread>

#include "daemon/rpc/message_codec.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

struct Node {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    Uuid id = Uuid::new_v4();
    int peer_port = free_loopback_port();
    std::unique_ptr<VelkdProcess> process;
};

class ClusterPartitionE2e : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 2; i >= 0; --i) {
            std::string peers;
            for (int j = 0; j < 3; ++j)
                if (j != i) peers += std::string(peers.empty() ? "" : ", ") + toml_quoted("127.0.0.1:" + std::to_string(nodes_[j].peer_port));
            VelkdProcess::Options options;
            options.extra_config = "token = " + toml_quoted(kTestToken) + "\n[cluster]\nnode_id = " + toml_quoted(nodes_[i].id.to_string()) +
                                   "\npeer_port = " + std::to_string(nodes_[i].peer_port) +
                                   "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\npeers = [" + peers + "]\n";
            nodes_[i].process = std::make_unique<VelkdProcess>(nodes_[i].dir->path(), options);
            nodes_[i].process->start();
        }
        for (auto& n : nodes_) ASSERT_TRUE(n.process->wait_healthy()) << n.process->stderr_text();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_until([&] { return peers_connected(i) == 2; }, 90s)) << log(i);
    }
    void TearDown() override {
        for (auto& n : nodes_)
            if (n.process && n.process->running()) n.process->signal(SIGCONT);
        if (HasFailure())
            for (int i = 0; i < 3; ++i) std::fprintf(stderr, "velkd %d stderr:\n%s\n", i, log(i).c_str());
    }

    std::string log(int i) const { return nodes_[i].process->stderr_text(); }
    int peers_connected(int i) {
        try {
            auto reply = http_request(nodes_[i].process->port(), "GET", "/metrics", {{"Authorization", "Bearer " + kTestToken}});
            std::istringstream in(reply.body);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("velk_cluster_peers_connected ", 0) == 0) return std::stoi(line.substr(29));
        } catch (const std::exception&) {
        }
        return -1;
    }
    std::unique_ptr<WsTestClient> connect(int i) {
        return std::make_unique<WsTestClient>(nodes_[i].process->port(), kTestToken, "partition-test");
    }
    // Whether node i holds a link to node j, as its cluster status lists its peers.
    bool linked_to(int i, int j) {
        auto c = connect(i);
        c->send_text(R"({"type":"cluster_status"})");
        auto reply = c->next_of_type("cluster_status", 20s);
        if (!reply) return false;
        const auto decoded = rpc::decode_server_message(*reply);
        const auto* status = decoded.get_if<wire::server_message::ClusterStatus>();
        return status && std::any_of(status->cluster.peers.begin(), status->cluster.peers.end(),
                                     [&](const wire::NodeInfo& p) { return p.id == nodes_[j].id && p.connected; });
    }
    std::string create_project(int i, const std::string& name) {
        auto c = connect(i);
        c->send_text(R"({"type":"create_project","name":)" + toml_quoted(name) + R"(,"working_dir":)" +
                     toml_quoted(nodes_[i].dir->path().string()) + R"(,"run_as_users":{}})");
        auto reply = c->next_of_type("project_created", 30s);
        EXPECT_TRUE(reply);
        return reply ? json::parse(*reply).find("project")->find("id")->as_string() : std::string();
    }
    // The project as node i lists it (its JSON object), or nothing.
    std::optional<json::Value> project_on(int i, const std::string& id) {
        auto c = connect(i);
        c->send_text(R"({"type":"list_projects"})");
        auto reply = c->next_of_type("project_list", 20s);
        if (!reply) return std::nullopt;
        const auto doc = json::parse(*reply);
        for (const auto& p : doc.find("projects")->as_array())
            if (p.find("id")->as_string() == id) return p;
        return std::nullopt;
    }
    // A record made on i reaches j and one made on j reaches i: the link carries both ways now
    // (the count of connected peers can include a link that is just ending), and what i last
    // heard from j is moments old, so j is far from looking silent when it is frozen next.
    void expect_linked(int i, int j) {
        const std::string to_j = create_project(i, "link-check-" + std::to_string(i) + "-" + std::to_string(j));
        const std::string to_i = create_project(j, "link-check-" + std::to_string(j) + "-" + std::to_string(i));
        ASSERT_TRUE(wait_until([&] { return project_on(j, to_j) && project_on(i, to_i); }, 60s)) << log(i) << log(j);
    }
    std::string description_on(int i, const std::string& id) {
        auto p = project_on(i, id);
        if (!p) return "<missing>";
        const auto* d = p->find("description");
        return d && d->kind() == json::Kind::String ? d->as_string() : "<none>";
    }

    std::array<Node, 3> nodes_;
};

TEST_F(ClusterPartitionE2e, ConcurrentEditsOfOneRecordConvergeOnAllThree) {
    const std::string id = create_project(0, "contested");
    ASSERT_TRUE(wait_until([&] { return project_on(1, id) && project_on(2, id); }, 60s));
    // Rounds of edits made on a and b at the same moment, each round with its own pair of values.
    for (int round = 0; round < 3; ++round) {
        const std::array<std::string, 2> values{"from-a-" + std::to_string(round), "from-b-" + std::to_string(round)};
        std::array<std::unique_ptr<WsTestClient>, 2> clients{connect(0), connect(1)};
        std::array<std::thread, 2> editors;
        for (int e = 0; e < 2; ++e)
            editors[e] = std::thread([&, e] {
                clients[e]->send_text(R"({"type":"update_project","project_id":)" + toml_quoted(id) + R"(,"description":)" +
                                      toml_quoted(values[e]) + "}");
            });
        for (auto& t : editors) t.join();
        for (auto& c : clients) EXPECT_TRUE(c->next_of_type("project_updated", 30s));
        std::string settled;
        EXPECT_TRUE(wait_until([&] {
            settled = description_on(0, id);
            return (settled == values[0] || settled == values[1]) && description_on(1, id) == settled &&
                   description_on(2, id) == settled;
        }, 60s)) << "round " << round << ": " << description_on(0, id) << " / " << description_on(1, id) << " / "
                 << description_on(2, id);
    }
}

TEST_F(ClusterPartitionE2e, FrozenMemberIsCutRedialledEverySecondAndCatchesUp) {
    const std::string c_id = nodes_[2].id.to_string();
    ASSERT_NO_FATAL_FAILURE(expect_linked(0, 2));
    ASSERT_NO_FATAL_FAILURE(expect_linked(1, 2));
    nodes_[2].process->signal(SIGSTOP);
    // Nothing arrives from c any more, not even its pings, while its sockets stay open: a and b
    // close its links within a few heartbeats.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(wait_until([&] {
            return log(i).find("peer link silent past its liveness limit - closing it as dead peer=" + c_id) != std::string::npos;
        }, 30s)) << log(i);
    EXPECT_TRUE(wait_until([&] { return peers_connected(0) == 1 && peers_connected(1) == 1; }, 30s));
    // Made while c is away: only a snapshot can bring it there.
    const std::string id = create_project(0, "made-while-frozen");
    ASSERT_TRUE(wait_until([&] { return project_on(1, id).has_value(); }, 30s));
    // a dials the frozen c again every second; each dial finds no answer within its 3 s.
    const std::string c_addr = "addr=127.0.0.1:" + std::to_string(nodes_[2].peer_port);
    ASSERT_TRUE(wait_until([&] { return log(0).find(c_addr + " backoff_ms=1000") != std::string::npos; }, 30s)) << log(0);

    nodes_[2].process->signal(SIGCONT);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return peers_connected(i) == 2; }, 30s)) << log(i);
    EXPECT_TRUE(wait_until([&] { return project_on(2, id).has_value(); }, 60s));
    // The cluster goes on replicating after the bounce.
    const std::string after = create_project(2, "made-after-thaw");
    EXPECT_TRUE(wait_until([&] { return project_on(0, after) && project_on(1, after); }, 60s));
}

// A read forwarded to a member that then dies waits for its answer only while the member may be
// back: the first redial that finds nobody there fails it, well before the reconnect grace ends.
TEST_F(ClusterPartitionE2e, AReadOfAMemberThatDiesFailsOnceItsRedialFindsNobody) {
    ASSERT_NO_FATAL_FAILURE(expect_linked(0, 2));
    nodes_[2].process->signal(SIGSTOP);
    auto reader = connect(0);
    reader->send_text(R"({"type":"list_os_users","node_id":")" + nodes_[2].id.to_string() + "\"}");
    // Frozen, the member answers nothing; it dies before its link could be judged silent.
    ASSERT_FALSE(reader->next_of_type("error", 1s));
    nodes_[2].process->signal(SIGKILL);
    auto failed = reader->next_of_type("error", 30s);
    ASSERT_TRUE(failed) << log(0);
    EXPECT_NE(failed->find("peer disconnected before responding"), std::string::npos) << *failed;
    // The redial failed it, not the end of the grace: it found the read still waiting. The line
    // is written once the read is failed, so it may follow the answer.
    const std::string unreachable = "peer unreachable - failing the requests that wait on it peer=" + nodes_[2].id.to_string();
    std::string line;
    EXPECT_TRUE(wait_until([&] {
        const std::string text = log(0);
        const auto at = text.find(unreachable);
        if (at == std::string::npos) return false;
        line = text.substr(at, text.find('\n', at) - at);
        return true;
    }, 30s)) << log(0);
    EXPECT_NE(line.find(" requests=1"), std::string::npos) << line;
}

// Asked of a node cut off from the session's owner, a kill cannot stop the session: it is
// refused, and the session stays listed everywhere rather than hidden while it runs on.
TEST_F(ClusterPartitionE2e, AKillWhileTheOwnerIsCutOffIsRefusedNotReportedDone) {
    auto owner = connect(2);
    owner->send_text(R"({"type":"new_session","working_dir":"/tmp","mode":"pty","name":"survivor","command":"/bin/sh"})");
    auto created = owner->created_session("survivor", 60s);
    ASSERT_TRUE(created);
    const std::string id = json::parse(*created).find("session")->find("id")->as_string();
    auto listed_on = [&](int i) {
        auto c = connect(i);
        c->send_text(R"({"type":"list_sessions"})");
        auto reply = c->next_of_type("session_list", 20s);
        return reply && reply->find(id) != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return listed_on(0); }, 30s));
    nodes_[2].process->signal(SIGSTOP);
    // Until a has ended its link to the frozen owner, the owner may still count as heard from
    // (a count of answering peers falls as well for a b that is quiet a moment).
    ASSERT_TRUE(wait_until([&] { return !linked_to(0, 2); }, 30s)) << log(0);
    auto killer = connect(0);
    killer->send_text(R"({"type":"kill_session","session_id":")" + id + "\"}");
    auto refused = killer->next_of_type("error", 30s);
    nodes_[2].process->signal(SIGCONT);
    ASSERT_TRUE(refused) << log(0);
    EXPECT_NE(refused->find("is not connected; the session was not killed"), std::string::npos) << *refused;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return peers_connected(i) == 2; }, 30s)) << log(i);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(listed_on(i)) << i;
    // Asked again with the owner back, the kill is done there, and the session is gone everywhere.
    killer->send_text(R"({"type":"kill_session","session_id":")" + id + "\"}");
    EXPECT_TRUE(killer->next_of_type("session_killed", 30s));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return !listed_on(i); }, 30s)) << i;
}

TEST_F(ClusterPartitionE2e, MemberCutWhileFrozenUnderAFloodLearnsOfItReconnectsAndCatchesUp) {
    const std::string c_id = nodes_[2].id.to_string();
    ASSERT_NO_FATAL_FAILURE(expect_linked(0, 2));
    nodes_[2].process->signal(SIGSTOP);
    // Large records fill c's buffers and then a's queue to it; a cuts c at the first that finds
    // no room, or for its silence, whichever comes first.
    const std::string description(64 * 1024, 'x');
    const std::string overload = "critical broadcast message dropped: peer outbound channel full - disconnecting to force "
                                 "resnapshot on reconnect peer=" + c_id;
    const std::string silence = "peer link silent past its liveness limit - closing it as dead peer=" + c_id;
    auto cut = [&] { return log(0).find(overload) != std::string::npos || log(0).find(silence) != std::string::npos; };
    auto flooder = connect(0);
    std::string last;
    for (int made = 0; made < 2000 && !cut();) {
        for (int k = 0; k < 50; ++k, ++made)
            flooder->send_text(R"({"type":"create_project","name":"flood-)" + std::to_string(made) +
                               R"(","working_dir":)" + toml_quoted(nodes_[0].dir->path().string()) +
                               R"(,"description":")" + description + R"(","run_as_users":{}})");
        for (int k = 0; k < 50; ++k) {
            auto reply = flooder->next_of_type("project_created", 60s);
            ASSERT_TRUE(reply);
            last = json::parse(*reply).find("project")->find("id")->as_string();
        }
    }
    ASSERT_TRUE(cut()) << log(0);
    nodes_[2].process->signal(SIGCONT);
    // c's link to a was ended, so c drops it too and the next link is registered on both sides.
    EXPECT_TRUE(wait_until([&] {
        const auto c = log(2);
        return c.find("peer disconnected peer=" + nodes_[0].id.to_string()) != std::string::npos ||
               c.find("incoming peer disconnected peer=" + nodes_[0].id.to_string()) != std::string::npos;
    }, 30s)) << log(2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_until([&] { return peers_connected(i) == 2; }, 120s)) << log(i);
    EXPECT_TRUE(wait_until([&] { return project_on(2, last).has_value(); }, 60s));
    const std::string after = create_project(2, "made-after-the-cut");
    EXPECT_TRUE(wait_until([&] { return project_on(0, after).has_value(); }, 60s));
}

}  // namespace
}  // namespace velk::test
