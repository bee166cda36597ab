// An adoption links or says why not: two TLS daemons that share one loopback address, each on
// ports of its own, are members like any others, and each lists itself and the other at the
// address it is bound to.
#include <gtest/gtest.h>

#include "e2e/tls_members.hpp"

namespace velk::test::tls_members {
namespace {

class AdoptionAddressE2e : public TlsMembers {};

TEST_F(AdoptionAddressE2e, TwoDaemonsOnOneAddressAreAdoptedAndLink) {
    make(2, 67);
    Member& a = member(0);
    Member& b = member(1);
    b.ip = a.ip;
    b.cert = member_certificate(b.ip, "b");
    start_all();
    ASSERT_NO_FATAL_FAILURE(adopt_linked(b, a));
    EXPECT_TRUE(wait_until([&] { return links(a, b) && links(b, a); }, 30s)) << mesh_text();
    EXPECT_NE(config_of(a).find(b.peer_address()), std::string::npos) << config_of(a);

    // Each names the address it is bound to, itself and its peer alike.
    const auto status = ask<sm::ClusterStatus>(b, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->cluster.addresses, std::vector<std::string>{b.ip}) << wire::serialize_server_message(*status);
    ASSERT_EQ(status->cluster.peers.size(), 1u);
    EXPECT_EQ(status->cluster.peers[0].address.substr(0, a.ip.size() + 1), a.ip + ":")
        << wire::serialize_server_message(*status);
    EXPECT_EQ(status->cluster.peers[0].addresses, std::vector<std::string>{a.ip});

    // And once linked they stay so across a restart of either.
    for (Member* m : {&a, &b}) {
        SCOPED_TRACE("restarted " + m->name);
        ASSERT_NO_FATAL_FAILURE(stop(*m));
        ASSERT_NO_FATAL_FAILURE(start_again(*m));
        EXPECT_TRUE(wait_until([&] { return links(a, b) && links(b, a); }, 60s)) << mesh_text();
    }
}

}  // namespace
}  // namespace velk::test::tls_members
