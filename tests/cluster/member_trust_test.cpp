// The checks a running node puts a link's certificate to: a dialler on the peer port presents the
// certificate recorded for the member it says it is (or one a trust store vouches for, with the
// cluster's current token), a token the cluster used before admits only a recorded certificate,
// and a peer dialled presents the one of the member it says it is.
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

// Puts certificates and tokens to a MemberTrust built over a real link table and checks whether a
// link is admitted or refused, and with which words. Each test first sets the TLS, either serving
// a fresh self-signed certificate or none, then records made-up fingerprints through confirm and
// revoke, and then asks about a dialler or a peer dialled. An empty answer means the link is
// admitted. The trust keeps what it learns between calls, so the order of the checks within a test
// matters.
std::string fingerprint_of(char c) { return std::string(64, c); }

struct MemberTrustTest : ::testing::Test {
    test::TempDir dir;
    const Uuid own = id_of(1), member = id_of(2), other = id_of(3), removed = id_of(4), stranger = id_of(5);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{own};
    WaitingRequests waiting;
    LinkTable table{own, stopped, relay, waiting};
    std::shared_ptr<PeerTls> tls;
    bool plain_links = false;
    // Declared last because members are built in order of declaration and this one is built from
    // those above. The first callback reads plain_links when it is called, so a test can switch it
    // between checks. The second answers true for `other` alone, which makes it the member known
    // to serve no certificate.
    MemberTrust trust{
        {own, tls, table, [this] { return plain_links; }, [this](const Uuid& id) { return id == other; }}};

    // TLS that serves a certificate of its own, whose fingerprint it yields.
    std::string serve_own_certificate() {
        const auto cert = test::make_self_signed_cert();
        const auto cert_path = dir.path() / "cert.pem", key_path = dir.path() / "key.pem";
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete on disk before make_peer_tls is given their paths.
        std::ofstream(cert_path) << cert.cert_pem;
        std::ofstream(key_path) << cert.key_pem;
        tls = make_peer_tls(cert_path.string(), key_path.string());
        return cert.sha256_fingerprint;
    }
};

// plain_links stays false here, so it is the lack of TLS that lets a stranger without a
// certificate in. The token still counts, and a retired one is refused.
TEST_F(MemberTrustTest, WithoutTlsItTellsNoneAndChecksNothingButTheToken) {
    tls = make_peer_tls(std::nullopt, std::nullopt);
    trust.confirm(other, fingerprint_of('c'));
    EXPECT_TRUE(trust.own_certificate().empty());
    EXPECT_EQ(trust.refusal_of_dialler(stranger, std::nullopt, true, true), std::nullopt);
    EXPECT_EQ(trust.refusal_of_dialler(stranger, std::nullopt, false, true), "invalid cluster token");
}

// This node's own certificate is handed on without having been confirmed. The one for `other` is
// left out because `member` confirmed it, not this node.
TEST_F(MemberTrustTest, ItTellsItsOwnAndHandsOnWhatItTrusts) {
    const auto own_sha = serve_own_certificate();
    EXPECT_EQ(trust.own_certificate(), (MemberCertificates{{own, own_sha}}));
    trust.confirm(member, fingerprint_of('b'));
    trust.confirm(other, fingerprint_of('c'), member);
    EXPECT_EQ(trust.to_hand_on(), (MemberCertificates{{own, own_sha}, {member, fingerprint_of('b')}}));
}

TEST_F(MemberTrustTest, ADiallerIsAdmittedByItsOwnMembersCertificateAlone) {
    serve_own_certificate();
    trust.confirm(member, fingerprint_of('b'));
    trust.confirm(removed, fingerprint_of('d'));
    // Confirmed first and then revoked, so that 'd' is known as a removed member's. The table
    // presents it under a fresh id and with a trust store's word, and it must be refused even so.
    trust.revoke(removed);
    // The second value says whether a trust store vouches for the certificate. It is false here,
    // so the record alone has to admit it.
    const auto recorded = FarCertificate{fingerprint_of('b'), false};
    struct Case {
        const char* what;
        Uuid peer;
        std::optional<FarCertificate> far;
        // In the table, a retired token is let through only beside the certificate recorded for
        // that very member. A link that is not direct needs no certificate, but does need the
        // current token.
        bool token_current;
        bool direct;
        bool plain;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {"its member's certificate", member, recorded, true, true, false, std::nullopt},
        {"its member's certificate with a retired token", member, recorded, false, true, false, std::nullopt},
        {"the certificate of another member", stranger, recorded, true, true, false, "certificate of another member"},
        {"a removed member's certificate under a fresh id", stranger, FarCertificate{fingerprint_of('d'), true}, true,
         true, false, "certificate of a removed member"},
        {"a self-signed certificate no member holds", stranger, FarCertificate{fingerprint_of('e'), false}, true, true,
         false, "certificate is no member's"},
        {"a certificate a trust store vouches for", stranger, FarCertificate{fingerprint_of('f'), true}, true, true,
         false, std::nullopt},
        {"the same with a retired token", stranger, FarCertificate{fingerprint_of('g'), true}, false, true, false,
         "invalid cluster token"},
        {"no certificate at all", stranger, std::nullopt, true, true, false, "no member certificate presented"},
        {"no certificate from a member known to serve none", other, std::nullopt, true, true, false, std::nullopt},
        {"the same with a retired token", other, std::nullopt, false, true, false, "invalid cluster token"},
        {"no certificate from a member that has one", member, std::nullopt, true, true, false,
         "no member certificate presented"},
        {"no certificate where plain links were chosen", stranger, std::nullopt, true, true, true, std::nullopt},
        {"no certificate, plain links and a retired token", stranger, std::nullopt, false, true, true,
         "invalid cluster token"},
        {"through the relay tunnel", stranger, std::nullopt, true, false, false, std::nullopt},
        {"through the relay tunnel with a retired token", stranger, std::nullopt, false, false, false,
         "invalid cluster token"},
    };
    // The cases share one trust and run in order: admitting the stranger with 'f' also records
    // that certificate as the stranger's, which the check after the loop relies on.
    for (const auto& c : cases) {
        // Has to be set before the call, which reads it through the fixture's callback.
        plain_links = c.plain;
        EXPECT_EQ(trust.refusal_of_dialler(c.peer, c.far, c.token_current, c.direct), c.refusal) << c.what;
    }
    // What a trust store vouched for is that member's now, and no other's.
    EXPECT_EQ(trust.refusal_of_dialler(member, FarCertificate{fingerprint_of('f'), true}, true, true),
              "certificate of another member");
}

TEST_F(MemberTrustTest, APeerDialledPresentsTheCertificateOfTheMemberItSaysItIs) {
    serve_own_certificate();
    trust.confirm(member, fingerprint_of('b'));
    EXPECT_EQ(trust.refusal_of_dialled("10.0.0.2:9179", member, FarCertificate{fingerprint_of('b'), false}),
              std::nullopt);
    // The certificate is a recorded one, but it belongs to `member` while the peer says it is
    // `other`, so the refusal must name the member it really belongs to.
    const auto other_said =
        trust.refusal_of_dialled("10.0.0.2:9179", other, FarCertificate{fingerprint_of('b'), false});
    // Stops the test here if there was no refusal, since the next line reads the text inside the
    // optional.
    ASSERT_TRUE(other_said);
    EXPECT_NE(other_said->find("presented the certificate of member " + member.to_string()), std::string::npos);
    // Presenting nothing is accepted from `other`, the id the fixture reports as serving no
    // certificate.
    EXPECT_EQ(trust.refusal_of_dialled("10.0.0.3:9179", other, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velk::cluster
