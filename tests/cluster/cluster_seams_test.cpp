// The daemon's link to its cluster node: held while the node's tasks may still read it, and let
// go once they have ended, so the state (which may outlive the run) no longer keeps the node.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "cluster/node_parts.hpp"
#include "cluster/quiet_host.hpp"
#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_context.hpp"

namespace velk::cluster::seams_test {
namespace {

namespace asio = boost::asio;

TEST(ClusterSeams, TheNodeIsHeldUntilItsLinkIsRetired) {
    asio::thread_pool pool{1};
    DaemonContext state;
    std::weak_ptr<ClusterNode> weak;
    {
        NodeSettings settings;
        settings.node_id = parts_test::id_of(1);
        settings.cluster_token = "the token";
        settings.bind_host = "127.0.0.1";
        settings.tls = make_peer_tls(std::nullopt, std::nullopt);
        auto node = std::make_shared<ClusterNode>(pool.get_executor(), std::move(settings),
                                                  std::make_shared<parts_test::QuietHost>());
        weak = node;
        install_cluster_seams(state, node, nullptr);
        node->stop();
    }
    EXPECT_EQ(installed_cluster_node(state), weak.lock());
    EXPECT_TRUE(state.cluster->keeps_replicated_state());

    // What the node still runs after its stop may read the link.
    remove_cluster_seams(nullptr);
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(state.cluster->keeps_replicated_state());

    retire_cluster_link(state);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(installed_cluster_node(state), nullptr);
    EXPECT_FALSE(state.cluster->keeps_replicated_state());
    EXPECT_EQ(state.cluster->own_node_id(), std::nullopt);
    pool.join();
}

}  // namespace
}  // namespace velk::cluster::seams_test
