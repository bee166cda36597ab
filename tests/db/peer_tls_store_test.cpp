// Which peer addresses speak TLS: learnt, forgotten when the member says so, and kept in the
// database across restarts.
#include <gtest/gtest.h>

#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/cluster/transport/peer_tls_store.hpp"
#include "db_fixture.hpp"
#include "support/test_support.hpp"

namespace velk::db::test {
namespace {

TEST_F(DbTest, PeerTlsKnowledgeIsLearntForgottenAndKeptAcrossRestarts) {
    EXPECT_TRUE(cluster::db_load_tls_peer_addresses(db()).empty());
    auto tls = cluster::make_peer_tls(std::nullopt, std::nullopt);
    cluster::keep_peer_tls_knowledge(*tls, {"10.0.0.1:9179"}, [this](const std::vector<std::string>& known) {
        cluster::db_save_tls_peer_addresses(db(), known);
    });
    cluster::learn_peer_tls(*tls, "10.0.0.2:9179", true);
    cluster::learn_peer_tls(*tls, "10.0.0.1:9179", false);
    const std::set<std::string> expected{"10.0.0.2:9179"};
    EXPECT_TRUE(velk::test::wait_until([&] { return cluster::db_load_tls_peer_addresses(db()) == expected; }));

    // The next run starts from what was saved.
    auto next = cluster::make_peer_tls(std::nullopt, std::nullopt);
    cluster::keep_peer_tls_knowledge(*next, cluster::db_load_tls_peer_addresses(db()), {});
    cluster::learn_peer_tls(*next, "10.0.0.2:9179", true);  // known already: nothing to save
    EXPECT_EQ(cluster::db_load_tls_peer_addresses(db()), expected);
}

}  // namespace
}  // namespace velk::db::test
