// Two real members that dial each other at once. Each accepts the other's dial, and takes it for
// their link, before its own dial is accepted: left at that, each would write on one connection
// and read the other, and each would find the connection it holds for the link silent and close
// it as dead a few seconds on, failing what waited on it. Both must come to keep one connection.
#include <gtest/gtest.h>

#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

std::size_t times_logged(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

TEST(PeerCrossedDialsE2e, MembersThatDialEachOtherAtOnceKeepTheSameConnection) {
    TempDir scratch;
    const auto release = scratch.path() / "release";
    TestCluster::Options o;
    o.nodes = 2;
    o.linked = false;
    o.binary = VELKD_TESTING_BINARY;
    // A dial the peer accepted is held until the test lets it go.
    o.env["VELKD_TEST_DIALLED_LINK_WAITS_FOR"] = release.string();
    TestCluster cluster(o);
    ASSERT_TRUE(cluster.start_all());
    // Each is told of the other at about the same moment; both dial it after the same back-off.
    std::vector<std::unique_ptr<TypedClient>> admins;
    for (int i : {0, 1}) {
        admins.push_back(cluster.typed_client(i));
        cm::UpdateClusterConfig peers;
        peers.peers = std::vector<std::string>{cluster.node(1 - i).peer_address()};
        admins.back()->send(peers);
    }
    for (auto& admin : admins) ASSERT_TRUE(admin->next<sm::ClusterActionAck>({}, 30s)) << cluster.logs();
    const std::string inbound = "connected to peer (inbound)";
    ASSERT_TRUE(wait_until(
        [&] {
            return times_logged(cluster.process(0).stderr_text(), inbound) == 1 &&
                   times_logged(cluster.process(1).stderr_text(), inbound) == 1;
        },
        60s))
        << cluster.logs();
    write_file(release, "");

    // The connection one of them gives up ends at both ends once what it carried is read.
    const std::string ended = " peer disconnected - skipping PeerDisconnected event";
    const std::string dead = "peer link silent past its liveness limit - closing it as dead";
    ASSERT_TRUE(wait_until(
        [&] {
            for (int i : {0, 1}) {
                const auto log = cluster.process(i).stderr_text();
                if (times_logged(log, ended) == 0 && times_logged(log, dead) == 0) return false;
            }
            return true;
        },
        30s))
        << cluster.logs();
    const auto logs = cluster.logs();
    EXPECT_EQ(times_logged(logs, dead), 0u) << logs;
    EXPECT_EQ(times_logged(logs, "peer link carried on by its other connection"), 0u) << logs;
    EXPECT_EQ(times_logged(logs, "peer disconnected peer="), 0u) << logs;
    // Each still answers the other.
    for (int i : {0, 1}) {
        EXPECT_EQ(cluster.peers_connected(i), 1);
        auto client = cluster.typed_client(i);
        client->send(wire::ClientMessage(wire::ClientMessage::Kind::ListTasks));
        const auto listed = client->next<sm::TaskList>({}, 30s);
        ASSERT_TRUE(listed) << cluster.logs();
        EXPECT_TRUE(listed->unreachable_nodes.empty()) << wire::serialize_server_message(*listed);
    }
}

}  // namespace
}  // namespace velk::test
