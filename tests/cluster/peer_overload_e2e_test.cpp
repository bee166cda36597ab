// A scripted peer that says hello and then stops reading its link, while it keeps talking so it
// never looks silent: its queue fills, and the first replicated change that finds no room cuts
// it, to be resnapshotted when it comes back.
#include <gtest/gtest.h>

#include <memory>

#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

TEST(PeerOverloadE2e, APeerThatStopsReadingLosesItsLinkAtTheFirstChangeThatFindsNoRoom) {
    TestCluster::Options o;
    o.nodes = 1;
    TestCluster cluster(o);
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0));
    auto log = [&] { return cluster.process(0).stderr_text(); };
    auto connected = [&] { return peers_connected(cluster.process(0), o.token); };

    const std::string id = Uuid::new_v4().to_string();
    WsTestClient peer(cluster.node(0).peer_port, Scripted{"/peer"});
    peer.send_text(R"({"type":"peer_hello","node_id":")" + id + R"(","cluster_token":")" + o.cluster_token + "\"}");
    auto ack = peer.read_type("peer_hello_ack", 10s);
    ASSERT_TRUE(ack);
    ASSERT_EQ(json_member(*ack, "success"), "true") << *ack;
    ASSERT_TRUE(wait_until([&] { return connected() == 1; }, 30s));

    // Large records fill the socket's buffers, then the link's queue; the peer reads none of it.
    const std::string description(64 * 1024, 'x');
    const std::string cut = "critical broadcast message dropped: peer outbound channel full - disconnecting to force "
                            "resnapshot on reconnect peer=" + id;
    auto client = cluster.client(0);
    int created = 0;
    for (; created < 2000 && log().find(cut) == std::string::npos; ++created) {
        client->send_text(R"({"type":"create_project","name":"p)" + std::to_string(created) + R"(","working_dir":"/tmp",)"
                          R"("description":")" + description + R"(","run_as_users":{}})");
        ASSERT_TRUE(client->next_of_type("project_created", 30s)) << created;
        if (created % 50 == 0) peer.send_text(R"({"type":"peer_cli_version_announce","version":"9.9.9"})");
    }
    ASSERT_NE(log().find(cut), std::string::npos) << "after " << created << " records\n" << log();
    EXPECT_GT(created, 256);
    EXPECT_NE(log().find("peer disconnected for overload - reconnect will resnapshot peer=" + id), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return connected() == 0; }, 30s));
    // The daemon goes on serving.
    client->send_text(R"({"type":"list_projects"})");
    EXPECT_TRUE(client->next_of_type("project_list", 30s));
}

}  // namespace
}  // namespace velk::test
