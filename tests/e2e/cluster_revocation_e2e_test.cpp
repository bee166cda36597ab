// Cluster trust is membership, tried as someone who holds a member's host: three TLS daemons on
// loopback addresses of their own, each with a self-signed certificate confirmed at its adoption.
// The test plays the removed or planting host over the peer protocol itself (tls_peer.hpp), with
// the host's own certificate and its copy of the cluster token, and makes the same steps as a
// current member first: what a member gets, the removed host under any node id does not.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/tls_members.hpp"
#include "support/tls_peer.hpp"

namespace velk::test::tls_members {
namespace {

namespace pm = wire::peer_message;
using PeerKind = wire::PeerMessage::Kind;

class ClusterRevocationE2e : public TlsMembers {
protected:
    std::string token_of(const Member& m) {
        const auto config = ask<sm::ClusterConfig>(m, wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
        return config ? config->cluster_token.value_or("") : std::string();
    }
    // A, B and C linked as a mesh, B and C adopted by A.
    void form_mesh(int first_address) {
        make(3, first_address);
        start_all();
        ASSERT_NO_FATAL_FAILURE(adopt_linked(b(), a()));
        ASSERT_NO_FATAL_FAILURE(adopt_linked(c(), a()));
        ASSERT_TRUE(wait_until([&] { return full_mesh(); }, 60s)) << mesh_text();
    }

    // What a host that says hello as `id` with `token` and `cert` to `to`'s peer port is told:
    // whether it was admitted, and the kinds of what followed within a few seconds.
    struct Told {
        bool admitted = false;
        std::string refusal;
        std::vector<PeerKind> kinds;
        bool got(PeerKind kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }
    };
    Told say_hello(const Member& to, const Uuid& id, const std::string& token,
                   const std::optional<SelfSignedCert>& cert) {
        Told told;
        try {
            TlsPeerLink link(to.ip, to.peer_port, cert);
            const auto ack = link.hello(id, token);
            told.admitted = ack && ack->success;
            if (ack && !ack->success) told.refusal = ack->message.value_or("");
            for (const auto& message : link.read_for(told.admitted ? 5s : 2s)) told.kinds.push_back(message.kind());
        } catch (const std::exception& e) {
            told.refusal = e.what();
        }
        return told;
    }

    Member& a() { return member(0); }
    Member& b() { return member(1); }
    Member& c() { return member(2); }
};

// C's host keeps its config.toml (the token) and its certificate after C is removed. A member
// gets the cluster's state at its hello; the removed host gets nothing at A under its own id or a
// fresh one, with its certificate, another or none; nor at B, which was down while C was removed
// and hears of it when it links again (taking the cluster's new token from A).
TEST_F(ClusterRevocationE2e, ARemovedHostGetsNothingUnderAnyNodeId) {
    ASSERT_NO_FATAL_FAILURE(form_mesh(61));
    const std::string old_token = token_of(a());
    ASSERT_FALSE(old_token.empty());

    // The control: C's host while C is a member, its daemon stopped, says C's hello.
    ASSERT_NO_FATAL_FAILURE(stop(c()));
    ASSERT_TRUE(wait_until([&] { return !links(a(), c()); }, 30s));
    const auto member_told = say_hello(a(), c().id, old_token, c().cert);
    EXPECT_TRUE(member_told.admitted) << member_told.refusal;
    EXPECT_TRUE(member_told.got(PeerKind::StateSnapshot));
    EXPECT_TRUE(member_told.got(PeerKind::SyncClusterConfig));

    ASSERT_NO_FATAL_FAILURE(stop(b()));
    const auto removed = ask<sm::ClusterActionAck>(a(), cm::RemoveNode{c().id.to_string()});
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->ok) << removed->message;
    const std::string new_token = token_of(a());
    EXPECT_FALSE(new_token.empty());
    EXPECT_NE(new_token, old_token) << "the removal left the cluster's token as C knows it";

    const auto other_cert = member_certificate(c().ip, "c-again");
    struct Case {
        const char* what;
        Uuid id;
        std::optional<SelfSignedCert> cert;
    };
    const std::vector<Case> cases{
        {"its own id and certificate", c().id, c().cert},
        {"a fresh id and its certificate", Uuid::new_v4(), c().cert},
        {"a fresh id and another certificate", Uuid::new_v4(), other_cert},
        {"a fresh id and no certificate", Uuid::new_v4(), std::nullopt},
        {"its own id and no certificate", c().id, std::nullopt},
    };
    auto refused_everywhere = [&](const Member& at) {
        for (const auto& shape : cases) {
            const auto told = say_hello(at, shape.id, old_token, shape.cert);
            EXPECT_FALSE(told.admitted) << at.name << ", " << shape.what;
            EXPECT_FALSE(told.got(PeerKind::StateSnapshot)) << at.name << ", " << shape.what;
            EXPECT_FALSE(told.got(PeerKind::SyncClusterConfig)) << at.name << ", " << shape.what;
        }
    };
    refused_everywhere(a());

    // B, away meanwhile, comes back with the old token: its certificate proves it, it links and
    // takes the new token, and hears of C's removal.
    ASSERT_NO_FATAL_FAILURE(start_again(b()));
    EXPECT_TRUE(wait_until([&] { return links(a(), b()) && links(b(), a()); }, 60s));
    EXPECT_TRUE(wait_until([&] { return token_of(b()) == new_token; }, 30s));
    EXPECT_TRUE(wait_until(
        [&] { return log_of(b()).find("a member's removal told by a peer - forgetting it") != std::string::npos; },
        30s))
        << log_of(b());
    refused_everywhere(b());

    // C's own daemon, started again on its host, links with nobody.
    const auto c_log = log_of(c()).size();
    ASSERT_NO_FATAL_FAILURE(start_again(c()));
    EXPECT_TRUE(wait_until(
        [&] {
            return log_of(c()).substr(c_log).find("peer connect failed: peer rejected connection:") !=
                   std::string::npos;
        },
        60s));
    EXPECT_FALSE(links(a(), c()));
    EXPECT_FALSE(links(b(), c()));
    EXPECT_TRUE(linked(c()).empty());
}

// B's host tells C, over a member's link, that a certificate of its own is a made-up member's (and
// A's). With A down, a listener at A's address and peer port presenting that certificate never
// gets C's hello, before C restarts or after; one presenting A's own certificate does. Once B is
// removed, the made-up member is nobody at C either.
TEST_F(ClusterRevocationE2e, ACertificateAMemberTellsOfIsTrustedForNobodyElse) {
    ASSERT_NO_FATAL_FAILURE(form_mesh(64));
    const std::string token = token_of(a());

    ASSERT_NO_FATAL_FAILURE(stop(b()));
    const auto planted = member_certificate(a().ip, "planted");
    const Uuid made_up = Uuid::new_v4();
    {
        TlsPeerLink link(c().ip, c().peer_port, b().cert);
        const auto ack = link.hello(b().id, token);
        ASSERT_TRUE(ack && ack->success) << "B's host is refused while B is a member";
        const auto before = log_of(c()).size();
        pm::SyncClusterConfig sync;
        sync.cluster_token = token;
        sync.member_certificates = {{made_up, planted.sha256_fingerprint}, {a().id, planted.sha256_fingerprint}};
        sync.peer_nodes = {wire::PeerEntry{made_up, std::string("planted"), {a().peer_address()}}};
        link.send(wire::PeerMessage(sync));
        ASSERT_TRUE(wait_until(
            [&] { return log_of(c()).substr(before).find("cluster config synced from peer") != std::string::npos; },
            30s));
    }

    ASSERT_NO_FATAL_FAILURE(stop(a()));
    auto hellos_at_a = [&](const SelfSignedCert& cert, int dials) {
        TlsPeerListener listener(a().ip, a().peer_port, cert);
        EXPECT_TRUE(wait_until([&] { return listener.connections() >= dials; }, 120s)) << "C did not dial A's address";
        // A dial the listener took past its handshake has its first frame read (or none comes).
        wait_until([&] { return static_cast<int>(listener.first_frames().size()) >= listener.handshakes(); }, 15s);
        int hellos = 0;
        for (const auto& frame : listener.first_frames()) {
            EXPECT_EQ(frame.find(token), std::string::npos) << "the token went to " << cert.sha256_fingerprint;
            hellos += frame.find("peer_hello") != std::string::npos ? 1 : 0;
        }
        return hellos;
    };
    EXPECT_EQ(hellos_at_a(planted, 2), 0);
    // The control: A's own certificate there is greeted as A.
    {
        TlsPeerListener listener(a().ip, a().peer_port, a().cert);
        EXPECT_TRUE(wait_until(
            [&] {
                const auto frames = listener.first_frames();
                return std::any_of(frames.begin(), frames.end(),
                                   [](const std::string& f) { return f.find("peer_hello") != std::string::npos; });
            },
            120s))
            << "C never greeted A's own certificate at A's address";
    }
    ASSERT_NO_FATAL_FAILURE(stop(c()));
    ASSERT_NO_FATAL_FAILURE(start_again(c()));
    EXPECT_EQ(hellos_at_a(planted, 1), 0) << "after C's restart";

    // B removed through C: the made-up member's word is gone with it.
    const auto removed = ask<sm::ClusterActionAck>(c(), cm::RemoveNode{b().id.to_string()});
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->ok) << removed->message;
    for (const auto& t : {token, token_of(c())}) {
        const auto told = say_hello(c(), made_up, t, planted);
        EXPECT_FALSE(told.admitted);
        EXPECT_FALSE(told.got(PeerKind::StateSnapshot));
    }
}

}  // namespace
}  // namespace velk::test::tls_members
