// What a running node vouches for and takes of its members' certificates: its own beside those it
// holds, none without TLS, a removed member's never, and a word that names nobody changes nothing
// unless it starts a new cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/member_trust.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"

namespace velk::cluster {
namespace {

using parts_test::id_of;

std::string fingerprint_of(char c) { return std::string(64, c); }

struct MemberTrustTest : ::testing::Test {
    test::TempDir dir;
    const Uuid own = id_of(1), member = id_of(2), other = id_of(3), removed = id_of(4);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{own};
    WaitingRequests waiting;
    LinkTable table{own, stopped, relay, waiting};
    std::shared_ptr<PeerTls> tls;
    MemberTrust trust{{own, tls, table}};

    // TLS that serves a certificate of its own, whose fingerprint it yields.
    std::string serve_own_certificate() {
        const auto cert = test::make_self_signed_cert();
        const auto cert_path = dir.path() / "cert.pem", key_path = dir.path() / "key.pem";
        std::ofstream(cert_path) << cert.cert_pem;
        std::ofstream(key_path) << cert.key_pem;
        tls = make_peer_tls(cert_path.string(), key_path.string());
        return cert.sha256_fingerprint;
    }
};

TEST_F(MemberTrustTest, WithoutTlsItVouchesForNoneAndTakesNone) {
    trust.take({{other, fingerprint_of('c')}}, CertificatesFrom::operator_word, std::nullopt);
    EXPECT_TRUE(trust.to_share().empty());
}

TEST_F(MemberTrustTest, ItVouchesForItsOwnBesideWhatItTookButARemovedMembers) {
    const auto own_sha = serve_own_certificate();
    EXPECT_EQ(trust.to_share(), (MemberCertificates{{own, own_sha}}));

    table.mark_removed(removed);
    trust.take({{member, fingerprint_of('b')},
                {other, fingerprint_of('c')},
                {removed, fingerprint_of('d')},
                {own, fingerprint_of('e')}},
               CertificatesFrom::member, member);
    EXPECT_EQ(trust.to_share(),
              (MemberCertificates{{own, own_sha}, {member, fingerprint_of('b')}, {other, fingerprint_of('c')}}));
}

// Told nothing: only a new cluster's adopter means by it that nothing held stays.
TEST_F(MemberTrustTest, AWordThatNamesNobodyDropsWhatIsHeldOnlyForANewCluster) {
    struct Case {
        CertificatesFrom from;
        bool kept;
    };
    const Case cases[] = {
        {CertificatesFrom::member, true},
        {CertificatesFrom::operator_word, true},
        {CertificatesFrom::new_cluster, false},
    };
    for (const auto& c : cases) {
        tls = make_peer_tls(std::nullopt, std::nullopt);
        trust.take({{other, fingerprint_of('c')}}, CertificatesFrom::operator_word, std::nullopt);
        trust.take({}, c.from, c.from == CertificatesFrom::member ? std::optional(member) : std::nullopt);
        EXPECT_EQ(trust.to_share(), (c.kept ? MemberCertificates{{other, fingerprint_of('c')}} : MemberCertificates{}))
            << int(c.from);
    }
}

}  // namespace
}  // namespace velk::cluster
