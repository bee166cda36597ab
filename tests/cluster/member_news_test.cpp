// Who of a node's peers is told of the members that just linked to it: only a peer that would not
// link to each of them otherwise.
#include <gtest/gtest.h>

#include "daemon/cluster/member_introductions.hpp"

namespace velk::cluster {
namespace {

// Calls peers_to_tell for the same two peers, P and Q, while the new members and what is already
// known of them vary. A peer is left out when it is itself the news, or when each new member is
// already paired with it in either map, in either direction.
const Uuid kP = *Uuid::try_parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kQ = *Uuid::try_parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
const Uuid kM = *Uuid::try_parse("2c5f39cb-3fb2-42e3-994f-1127e4ddb538");
const Uuid kN = *Uuid::try_parse("3d604adc-40c3-43f4-8a50-2238f5eec649");

TEST(MemberNews, APeerIsToldOfNewMembersOnlyWhereNeitherEndKnowsTheOther) {
    struct Case {
        const char* what;
        MembersKnown known;
        std::set<Uuid> news;
        std::vector<Uuid> told;
    };
    // With M and N new and only M told of P, P is still told because of N. Once N has also named
    // P, both pairs are covered, though by different maps, and only Q is told.
    const std::vector<Case> cases{
        {"nothing known: every other peer is told", {}, {kM}, {kP, kQ}},
        {"the new member is not told of itself", {}, {kP}, {kQ}},
        {"a peer that named the member knows it", {{{kP, {kM}}}, {}}, {kM}, {kQ}},
        {"a peer this node told of the member as it linked dials it", {{}, {{kP, {kM}}}}, {kM}, {kQ}},
        {"the member named the peer: it dials the peer", {{{kM, {kP}}}, {}}, {kM}, {kQ}},
        {"the member was told of the peer as it linked: it dials the peer", {{}, {{kM, {kP, kQ}}}}, {kM}, {}},
        {"of two new members, one the peer links to without news is not enough",
         {{}, {{kM, {kP}}}},
         {kM, kN},
         {kP, kQ}},
        {"each of two new members knows the peer", {{{kN, {kP}}}, {{kM, {kP}}}}, {kM, kN}, {kQ}},
    };
    for (const auto& c : cases) EXPECT_EQ(peers_to_tell({kP, kQ}, c.news, c.known), c.told) << c.what;
}

}  // namespace
}  // namespace velk::cluster
