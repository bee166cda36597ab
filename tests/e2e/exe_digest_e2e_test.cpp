// A cluster member serves its clients before it has read its own executable to hash it, and
// neither a peer nor a client is told of its digest before it is known: the hello, its
// acknowledgement and the cluster status wait for it, and carry the file's SHA-256. The digest is
// kept in the data directory for the same file, so a restart needs no second reading.
#include <gtest/gtest.h>

#include "support/cluster_fixture.hpp"
#include "util/sha256.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// The digest `status` gives for `node`, or for the node itself.
std::optional<std::string> digest_in(const wire::server_message::ClusterStatus& status,
                                     const std::optional<Uuid>& node = std::nullopt) {
    const auto& info = status.cluster;
    if (!node) return info.daemon_hash;
    for (const auto& peer : info.peers)
        if (peer.id == *node) return peer.daemon_hash;
    ADD_FAILURE() << "no peer " << node->to_string() << " in " << wire::serialize_server_message(status);
    return std::nullopt;
}

// Node i's cluster status, asked of a fresh client.
std::optional<wire::server_message::ClusterStatus> status_of(TestCluster& cluster, int i) {
    auto c = cluster.typed_client(i);
    c->send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
    return c->next<wire::server_message::ClusterStatus>({}, 30s);
}

TEST(ExeDigestE2e, ServesFirstAndAnnouncesTheDigestOnceKnown) {
    TempDir hold;
    const auto release = hold.path() / "release";
    TestCluster::Options o;
    o.nodes = 2;
    o.binary = VELKD_TESTING_BINARY;
    TestCluster cluster(o);
    const std::string expected = sha256_hex(read_file(VELKD_TESTING_BINARY));

    cluster.start(1);
    ASSERT_TRUE(cluster.wait_healthy(1));
    cluster.start(0, {{"VELKD_TEST_EXE_DIGEST_WAITS_FOR", release.string()}});
    ASSERT_TRUE(cluster.wait_healthy(0));
    // Held: no hello has gone out or been answered.
    EXPECT_EQ(cluster.peers_connected(0), 0);
    EXPECT_EQ(cluster.peers_connected(1), 0);
    auto early = cluster.typed_client(0);
    early->send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));

    write_file(release, "");
    ASSERT_TRUE(cluster.wait_linked());
    auto own = early->next<wire::server_message::ClusterStatus>({}, 30s);
    ASSERT_TRUE(own);
    EXPECT_EQ(digest_in(*own), expected);
    auto status = status_of(cluster, 1);
    ASSERT_TRUE(status);
    EXPECT_EQ(digest_in(*status, cluster.node(0).id), expected);
    EXPECT_NE(read_file(cluster.process(0).data_dir() / "exe-digest").find(expected), std::string::npos);

    // Restarted on the same file, the digest comes from the data directory: the hold, in place
    // again, holds nothing back.
    std::filesystem::remove(release);
    ASSERT_TRUE(cluster.restart(0, {{"VELKD_TEST_EXE_DIGEST_WAITS_FOR", release.string()}}));
    status = status_of(cluster, 1);
    ASSERT_TRUE(status);
    EXPECT_EQ(digest_in(*status, cluster.node(0).id), expected);
}

}  // namespace
}  // namespace velk::test
