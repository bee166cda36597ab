// Who is a member, on three real velkd processes: a node removed by another stays out, and what
// it owned (its sessions and projects) leaves every list on every node, also after those nodes
// restart while the removed one keeps dialling them; a node a peer tells to forget itself stays a
// member of the cluster.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

class ClusterMembershipE2e : public ::testing::Test {
protected:
    ClusterMembershipE2e() : cluster_(options()) {}
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        return o;
    }
    void SetUp() override { ASSERT_TRUE(cluster_.start_all()); }

    bool session_listed(int i, const Uuid& id) { return test::session_listed(cluster_, i, id); }
    bool project_listed(int i, const Uuid& id) { return test::project_listed(cluster_, i, id); }
    // A project named `name` made through `c` in node i's folder; its id.
    Uuid project_through(TypedClient& c, int i, const std::string& name) {
        cm::CreateProject m;
        m.name = name;
        m.working_dir = cluster_.node(i).dir->path().string();
        c.send(m);
        auto made = c.next<sm::ProjectCreated>({}, 30s);
        EXPECT_TRUE(made) << "no project_created";
        return made ? made->project.id : Uuid::nil();
    }

    TestCluster cluster_;
};

TEST_F(ClusterMembershipE2e, ARemovedNodesSessionsAndProjectsLeaveEveryListAlsoAfterRestarts) {
    auto c = cluster_.typed_client(2);
    const Uuid session = new_shell(*c, cluster_.node(2).dir->path(), "on-c");
    ASSERT_FALSE(session.is_nil());
    const Uuid project = project_through(*c, 2, "of-c");
    ASSERT_FALSE(project.is_nil());
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(wait_until([&] { return session_listed(i, session) && project_listed(i, project); }, 30s)) << i;

    const auto removed =
        ask_node<sm::ClusterActionAck>(cluster_, 0, cm::RemoveNode{cluster_.node(2).id.to_string()}, 30s);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->ok) << removed->message;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(wait_until([&] { return !session_listed(i, session); }, 30s)) << "session on " << i;
        EXPECT_TRUE(wait_until([&] { return !project_listed(i, project); }, 30s)) << "project on " << i;
    }
    ASSERT_TRUE(cluster_.wait_peers(0, 1));
    ASSERT_TRUE(cluster_.wait_peers(1, 1));

    // C runs on, and dials B again and again; A and B restart meanwhile.
    for (int i = 0; i < 2; ++i) {
        cluster_.stop(i);
        cluster_.start(i);
        ASSERT_TRUE(cluster_.wait_healthy(i));
    }
    ASSERT_TRUE(cluster_.wait_peers(0, 1));
    ASSERT_TRUE(cluster_.wait_peers(1, 1));
    const std::string refused = "rejecting connection from removed node peer=" + cluster_.node(2).id.to_string();
    EXPECT_TRUE(wait_until(
        [&] {
            return cluster_.process(1).stderr_text().find(refused) != std::string::npos || session_listed(1, session);
        },
        90s));
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(session_listed(i, session)) << i;
        EXPECT_FALSE(project_listed(i, project)) << i;
        EXPECT_EQ(cluster_.peers_connected(i), 1) << i;
    }
}

// Any member may tell another to forget a node, but told to forget itself, a node neither leaves
// nor drops a link: its peers and its cluster settings stay.
TEST_F(ClusterMembershipE2e, ANodeToldToForgetItselfStaysAMember) {
    const std::string before = read_file(cluster_.process(1).config_path());
    auto member = fake_peer(cluster_.node(1).peer_port, kTestClusterToken);
    ASSERT_TRUE(cluster_.wait_peers(1, 3));
    wire::peer_message::PeerForgetNode forget;
    forget.node_id = cluster_.node(1).id;
    send_peer(*member, wire::PeerMessage(forget));
    // The member stays linked while the rest is asked: all three links are counted at the end.
    KeepAlive alive(*member);
    // A project made on B after the message reaches both others: B handled the message first.
    auto b = cluster_.typed_client(1);
    const Uuid project = project_through(*b, 1, "after-forget");
    ASSERT_FALSE(project.is_nil());
    for (int i : {0, 2}) EXPECT_TRUE(wait_until([&] { return project_listed(i, project); }, 30s)) << i;
    EXPECT_EQ(cluster_.peers_connected(1), 3);
    const std::string after = read_file(cluster_.process(1).config_path());
    EXPECT_NE(after.find(toml_quoted(kTestClusterToken)), std::string::npos) << after;
    for (int i : {0, 2}) EXPECT_NE(after.find(cluster_.node(i).peer_address()), std::string::npos) << after;
}

}  // namespace
}  // namespace velk::test
