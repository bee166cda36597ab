// Real velkd processes on loopback that each know one other member link every member to every
// other: the members a node learns of are told to the rest, and a change made on any member
// reaches all of them.
#include <gtest/gtest.h>

#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

bool project_listed(TestCluster& cluster, int i, const std::string& name) {
    auto c = cluster.client(i);
    c->send_text(R"({"type":"list_projects"})");
    auto reply = c->next_of_type("project_list", 20s);
    return reply && reply->find(toml_quoted(name)) != std::string::npos;
}

TEST(ClusterMeshE2e, MembersThatKnowOneOtherLinkToEveryMember) {
    TestCluster::Options o;
    o.nodes = 5;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    // Three know only the first; the last knows only the one before it, and comes later.
    o.peers_of = {{}, {0}, {0}, {0}, {3}};
    TestCluster cluster(o);
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0));
    for (int i = 1; i < 4; ++i) cluster.start(i);
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(cluster.wait_healthy(i));
    ASSERT_TRUE(cluster.wait_linked(60s));

    cluster.start(4);
    ASSERT_TRUE(cluster.wait_healthy(4));
    ASSERT_TRUE(cluster.wait_linked(60s));

    // Made on a member that none of the others was configured to know.
    auto c = cluster.client(4);
    c->send_text(R"({"type":"create_project","name":"made-on-the-newest","working_dir":)" +
                 toml_quoted(cluster.node(4).dir->path().string()) + R"(,"run_as_users":{}})");
    ASSERT_TRUE(c->next_of_type("project_created", 30s));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(wait_until([&] { return project_listed(cluster, i, "made-on-the-newest"); }, 30s)) << "node " << i;

    // What each member learnt is saved: the first remembers every member that linked to it.
    const std::string config = read_file(cluster.process(0).config_path());
    for (int i = 1; i < 5; ++i) EXPECT_NE(config.find(cluster.node(i).id.to_string()), std::string::npos) << config;
}

}  // namespace
}  // namespace velk::test
