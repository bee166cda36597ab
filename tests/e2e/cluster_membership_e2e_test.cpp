// Who is a member, on three real velkd processes: a node removed by another stays out, and what
// it owned (its sessions and projects) leaves every list on every node, also after those nodes
// restart while the removed one keeps dialling them; a node a peer tells to forget itself stays a
// member of the cluster.
#include <gtest/gtest.h>

#include "support/cluster_fixture.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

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

    // The ids listed in node i's reply of `type` to `request`, under `array` (each entry's "id").
    std::set<std::string> ids(int i, const std::string& request, const std::string& type, const std::string& array) {
        auto c = cluster_.client(i);
        c->send_text(request);
        auto reply = c->next_of_type(type, 30s);
        std::set<std::string> out;
        if (!reply) return out;
        const auto doc = json::parse(*reply);
        for (const auto& entry : doc.find(array)->as_array()) out.insert(entry.find("id")->as_string());
        return out;
    }
    bool session_listed(int i, const std::string& id) {
        return ids(i, R"({"type":"list_sessions"})", "session_list", "sessions").contains(id);
    }
    bool project_listed(int i, const std::string& id) {
        return ids(i, R"({"type":"list_projects"})", "project_list", "projects").contains(id);
    }
    std::string action(int i, const std::string& request) {
        auto c = cluster_.client(i);
        c->send_text(request);
        auto ack = c->next_of_type("cluster_action_ack", 30s);
        EXPECT_TRUE(ack) << request;
        return ack.value_or("");
    }

    TestCluster cluster_;
};

TEST_F(ClusterMembershipE2e, ARemovedNodesSessionsAndProjectsLeaveEveryListAlsoAfterRestarts) {
    auto c = cluster_.client(2);
    c->send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(cluster_.node(2).dir->path().string()) +
                 R"(,"mode":"pty","name":"on-c","command":"/bin/sh"})");
    auto created = c->created_session("on-c");
    ASSERT_TRUE(created);
    const std::string session = json::parse(*created).find("session")->find("id")->as_string();
    c->send_text(R"({"type":"create_project","name":"of-c","working_dir":)" +
                 toml_quoted(cluster_.node(2).dir->path().string()) + R"(,"run_as_users":{}})");
    auto made = c->next_of_type("project_created", 30s);
    ASSERT_TRUE(made);
    const std::string project = json::parse(*made).find("project")->find("id")->as_string();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(wait_until([&] { return session_listed(i, session) && project_listed(i, project); }, 30s)) << i;

    const auto removed = action(0, R"({"type":"remove_node","node_id":")" + cluster_.node(2).id.to_string() + "\"}");
    EXPECT_EQ(json_member(removed, "ok"), "true") << removed;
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
        [&] { return cluster_.process(1).stderr_text().find(refused) != std::string::npos || session_listed(1, session); },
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
    member->send_text(R"({"type":"peer_forget_node","node_id":")" + cluster_.node(1).id.to_string() +
                      R"(","peer_address":null})");
    // The member stays linked while the rest is asked: all three links are counted at the end.
    KeepAlive alive(*member);
    // A project made on B after the message reaches both others: B handled the message first.
    auto b = cluster_.client(1);
    b->send_text(R"({"type":"create_project","name":"after-forget","working_dir":)" +
                 toml_quoted(cluster_.node(1).dir->path().string()) + R"(,"run_as_users":{}})");
    auto made = b->next_of_type("project_created", 30s);
    ASSERT_TRUE(made);
    const std::string project = json::parse(*made).find("project")->find("id")->as_string();
    for (int i : {0, 2}) EXPECT_TRUE(wait_until([&] { return project_listed(i, project); }, 30s)) << i;
    EXPECT_EQ(cluster_.peers_connected(1), 3);
    const std::string after = read_file(cluster_.process(1).config_path());
    EXPECT_NE(after.find(toml_quoted(kTestClusterToken)), std::string::npos) << after;
    for (int i : {0, 2}) EXPECT_NE(after.find(cluster_.node(i).peer_address()), std::string::npos) << after;
}

}  // namespace
}  // namespace velk::test
