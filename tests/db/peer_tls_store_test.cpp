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

// The certificates adopted members must present: pinned, changed and dropped on a running node,
// or saved by an adoption made before the node ran, and kept across restarts.
TEST_F(DbTest, PinnedPeerCertificatesAreKeptAcrossRestarts) {
    EXPECT_TRUE(cluster::db_load_peer_certificate_pins(db()).empty());
    const std::string a(64, 'a'), b(64, 'b');
    cluster::db_remember_adopted_tls(db(), "10.0.0.1:9179", true, a);
    cluster::db_remember_adopted_tls(db(), "10.0.0.3:9179", true, "");
    EXPECT_EQ(cluster::db_load_peer_certificate_pins(db()), (cluster::PeerCertificatePins{{"10.0.0.1:9179", a}}));
    EXPECT_EQ(cluster::db_load_tls_peer_addresses(db()), (std::set<std::string>{"10.0.0.1:9179", "10.0.0.3:9179"}));

    auto tls = cluster::make_peer_tls(std::nullopt, std::nullopt);
    cluster::keep_peer_tls_knowledge(
        *tls, cluster::db_load_tls_peer_addresses(db()),
        [this](const std::vector<std::string>& known) { cluster::db_save_tls_peer_addresses(db(), known); });
    cluster::keep_peer_certificate_pins(
        *tls, cluster::db_load_peer_certificate_pins(db()),
        [this](const cluster::PeerCertificatePins& pins) { cluster::db_save_peer_certificate_pins(db(), pins); });
    cluster::pin_peer_certificate(*tls, "10.0.0.1:9179", b);
    cluster::pin_peer_certificate(*tls, "10.0.0.2:9179", a);
    cluster::pin_peer_certificate(*tls, "10.0.0.2:9179", std::nullopt);
    const cluster::PeerCertificatePins expected{{"10.0.0.1:9179", b}};
    EXPECT_TRUE(velk::test::wait_until([&] { return cluster::db_load_peer_certificate_pins(db()) == expected; }));
    EXPECT_EQ(cluster::db_load_tls_peer_addresses(db()), (std::set<std::string>{"10.0.0.1:9179", "10.0.0.3:9179"}));

    // An adoption over plain ws says the address speaks no TLS: nothing pinned is left there.
    cluster::db_remember_adopted_tls(db(), "10.0.0.1:9179", false, "");
    EXPECT_TRUE(cluster::db_load_peer_certificate_pins(db()).empty());
    EXPECT_EQ(cluster::db_load_tls_peer_addresses(db()), (std::set<std::string>{"10.0.0.3:9179"}));
}

}  // namespace
}  // namespace velk::db::test
