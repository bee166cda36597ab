// The acknowledgements a node waits for: one wait per peer and kind, answered once, and each
// node's waits its own, as two nodes of one process wait for the same peer alike.
#include <gtest/gtest.h>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/ack_waits.hpp"

namespace velk::cluster {
namespace {

using parts_test::id_of;
using Kind = wire::PeerMessageKind;

// `begin` gives null while the same peer and kind are already waited for. An answer from another
// peer finds no wait and leaves this one open. Once answered, the place is free for a new wait,
// yet the old wait still holds its outcome for whoever kept it.
TEST(AckWaits, OneWaitPerPeerAndKindAnsweredOnce) {
    AckWaits waits;
    const Uuid peer = id_of(2), other = id_of(3);
    auto wait = waits.begin(Kind::EnableTlsAck, peer);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(waits.begin(Kind::EnableTlsAck, peer), nullptr) << "a second wait for the same";
    EXPECT_NE(waits.begin(Kind::UpdateDaemonAck, peer), nullptr) << "another kind";
    EXPECT_FALSE(waits.deliver(Kind::EnableTlsAck, other, {true, "stranger"}));
    EXPECT_FALSE(waits.outcome(*wait));
    EXPECT_TRUE(waits.deliver(Kind::EnableTlsAck, peer, {true, "done"}));
    ASSERT_TRUE(waits.outcome(*wait));
    EXPECT_EQ(waits.outcome(*wait)->message, "done");
    EXPECT_FALSE(waits.deliver(Kind::EnableTlsAck, peer, {false, "again"})) << "answered already";
    EXPECT_NE(waits.begin(Kind::EnableTlsAck, peer), nullptr) << "free once answered";
}

// `end` is given the wait itself and not just its peer and kind, so it can tell whose place it
// would free.
TEST(AckWaits, AWaitGivenUpFreesItsPlaceButNotAnotherWaitersPlace) {
    AckWaits waits;
    const Uuid peer = id_of(2);
    auto old = waits.begin(Kind::SetTunnelEnabledAck, peer);
    waits.end(Kind::SetTunnelEnabledAck, peer, old);
    auto fresh = waits.begin(Kind::SetTunnelEnabledAck, peer);
    ASSERT_NE(fresh, nullptr);
    // The old wait's second end comes after `fresh` took the same place. Were it matched by peer
    // and kind alone, it would drop the new wait, and the answer below would find nobody.
    waits.end(Kind::SetTunnelEnabledAck, peer, old);
    EXPECT_TRUE(waits.deliver(Kind::SetTunnelEnabledAck, peer, {true, ""})) << "the late end of the old wait";
    EXPECT_TRUE(waits.outcome(*fresh));
}

// The peer and the kind are the same in both, so only the separate `AckWaits` objects keep the
// waits apart. The two answers differ, "refused" and "updated", so a mix-up would show in `ok`.
TEST(AckWaits, TwoNodesWaitForTheSamePeerApart) {
    AckWaits first, second;
    const Uuid peer = id_of(2);
    auto a = first.begin(Kind::UpdateDaemonAck, peer);
    auto b = second.begin(Kind::UpdateDaemonAck, peer);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr) << "the other node's wait does not make this one busy";
    EXPECT_TRUE(second.deliver(Kind::UpdateDaemonAck, peer, {false, "refused"}));
    EXPECT_FALSE(first.outcome(*a)) << "an answer to the other node";
    EXPECT_TRUE(first.deliver(Kind::UpdateDaemonAck, peer, {true, "updated"}));
    EXPECT_TRUE(first.outcome(*a)->ok);
    EXPECT_FALSE(second.outcome(*b)->ok);
}

}  // namespace
}  // namespace velk::cluster
