// Which peer addresses speak TLS: learnt, forgotten when the member says so, and kept in the
// database across restarts.
#include <gtest/gtest.h>

#include "daemon/cluster/state/member_changes.hpp"
#include "daemon/cluster/state/retired_tokens_store.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/cluster/transport/peer_tls_store.hpp"
#include "daemon/db/db_time.hpp"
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

// The members' certificates with where each came from, what it replaced and what was revoked, kept
// across restarts; what an earlier daemon kept (a fingerprint alone) reads as its operator's word.
TEST_F(DbTest, TheMembersRecordIsKeptWholeAcrossRestarts) {
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4(), gone = Uuid::new_v4();
    const std::string sha_a(64, 'a'), sha_b(64, 'b'), sha_c(64, 'c'), sha_d(64, 'd'), sha_e(64, 'e'), sha_f(64, 'f');
    cluster::MemberRecord record;
    std::vector<cluster::CertificateNews> news;
    record.confirm(a, sha_a, std::nullopt, news);
    record.confirm(b, sha_b, a, news);
    record.prove(b, sha_b, news);
    record.confirm(c, sha_c, std::nullopt, news);
    record.confirm(c, sha_d, a, news);
    record.announce_renewal(c, sha_e, news);
    record.confirm(gone, sha_f, std::nullopt, news);
    record.revoke(gone, news);
    cluster::db_save_member_certificates(db(), record);
    EXPECT_EQ(cluster::db_load_member_certificates(db()), record);

    db().with([&](db::Connection& conn) {
        conn.cached("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)")
            .bind_all(std::string("tls_member_certificates"),
                      "{\"" + a.to_string() + "\":\"" + sha_a + "\",\"" + b.to_string() + "\":\"not-one\"}")
            .run();
    });
    const auto earlier = cluster::db_load_member_certificates(db());
    ASSERT_EQ(earlier.entries().size(), 1u);
    EXPECT_EQ(earlier.entries().at(a),
              (cluster::MemberCertificate{sha_a, std::nullopt, false, std::nullopt, std::nullopt}));
    EXPECT_TRUE(earlier.is_revoked(sha_f));
}

// Who was adopted and removed, and the tokens the cluster used before, as a node keeps them.
TEST_F(DbTest, MemberChangesAndRetiredTokensAreKeptAcrossRestarts) {
    EXPECT_TRUE(cluster::db_load_member_changes(db()).empty());
    EXPECT_TRUE(cluster::db_load_retired_tokens(db()).empty());
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), by = Uuid::new_v4();
    const auto at = *parse_db_time("2027-01-02T10:00:00.123");
    const cluster::MemberChanges::Held held{{a, {false, at, std::string(64, 'a'), by}},
                                            {b, {true, at + std::chrono::seconds(1), std::nullopt, std::nullopt}}};
    cluster::db_save_member_changes(db(), held);
    EXPECT_EQ(cluster::db_load_member_changes(db()), held);
    cluster::db_save_retired_tokens(db(), {"one", "two"});
    EXPECT_EQ(cluster::db_load_retired_tokens(db()), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace velk::db::test
