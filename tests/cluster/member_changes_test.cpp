// Who was adopted into the cluster and removed from it, as members tell each other: the latest
// change of each member wins, a removal is taken from whoever tells it, an adoption only as the
// teller's own, and a change made here comes after whatever is held of the member.
#include <gtest/gtest.h>

#include "daemon/cluster/parts/cluster_tokens.hpp"
#include "daemon/cluster/state/member_changes.hpp"
#include "util/sha256.hpp"

namespace velk::cluster::member_changes_test {
namespace {

const Uuid kOwn = *Uuid::try_parse("00000000-0000-4000-8000-000000000001");
const Uuid kA = *Uuid::try_parse("0a6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kB = *Uuid::try_parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kN = *Uuid::try_parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");

const SystemTime kT0 = SystemTime(std::chrono::seconds(1'800'000'000));

wire::MemberChange adoption(int secs, char sha) {
    return {false, kT0 + std::chrono::seconds(secs), std::string(64, sha)};
}
wire::MemberChange removal(int secs) { return {true, kT0 + std::chrono::seconds(secs), std::nullopt}; }

TEST(MemberChanges, TheLatestChangeOfEachMemberIsTakenByItsRules) {
    struct Case {
        const char* what;
        MemberChanges::Held held;
        Uuid from;
        std::map<Uuid, wire::MemberChange> told;
        std::vector<Uuid> taken;
    };
    const std::vector<Case> cases{
        {"a removal nobody knew of", {}, kA, {{kN, removal(1)}}, {kN}},
        {"an adoption by the teller", {}, kA, {{kN, adoption(1, 'a')}}, {kN}},
        {"an adoption later than the removal held",
         {{kN, {true, kT0, std::nullopt, std::nullopt}}},
         kA,
         {{kN, adoption(1, 'a')}},
         {kN}},
        {"a removal older than the adoption held",
         {{kN, {false, kT0 + std::chrono::seconds(5), std::nullopt, kA}}},
         kB,
         {{kN, removal(1)}},
         {}},
        {"the same change again",
         {{kN, {true, kT0 + std::chrono::seconds(1), std::nullopt, std::nullopt}}},
         kB,
         {{kN, removal(1)}},
         {}},
        {"a change of this node itself", {}, kA, {{kOwn, removal(1)}}, {}},
        {"the teller's adoption of itself", {}, kA, {{kA, adoption(1, 'a')}}, {}},
        {"the teller's removal of itself", {}, kA, {{kA, removal(1)}}, {}},
    };
    for (const auto& c : cases) {
        MemberChanges changes(c.held);
        std::vector<Uuid> taken;
        for (const auto& t : changes.take(c.from, c.told, kOwn)) taken.push_back(t.member);
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

// What a node tells is its own operator's adoptions and every removal it knows; an adoption it was
// told is its teller's to tell.
TEST(MemberChanges, ANodeTellsItsOwnAdoptionsAndEveryRemoval) {
    MemberChanges changes;
    changes.take(kA, {{kN, adoption(1, 'a')}, {kB, removal(2)}}, kOwn);
    const auto mine = changes.adopted_here(kA, std::string(64, 'b'), kT0);
    const auto told = changes.to_tell();
    EXPECT_EQ(told.size(), 2u);
    EXPECT_TRUE(told.contains(kA) && !told.at(kA).removed);
    EXPECT_TRUE(told.contains(kB) && told.at(kB).removed);
    EXPECT_FALSE(told.contains(kN));
    // A change made here comes after what is held, whatever this node's clock says.
    const auto readopted = changes.adopted_here(kB, std::nullopt, kT0);
    EXPECT_GT(readopted.at, kT0 + std::chrono::seconds(2));
    EXPECT_EQ(mine.at, kT0);
}

TEST(ClusterTokens, AReplacedTokenIsRetiredAndOneUsedAgainIsCurrent) {
    ClusterTokens tokens("first");
    std::vector<std::string> kept;
    tokens.keep({sha256_hex("older")}, [&](std::vector<std::string> retired) { kept = std::move(retired); });
    EXPECT_TRUE(tokens.is_retired("older"));
    EXPECT_FALSE(tokens.is_retired("first"));
    EXPECT_TRUE(tokens.set("second"));
    EXPECT_FALSE(tokens.set("second"));
    EXPECT_EQ(tokens.current(), "second");
    EXPECT_TRUE(tokens.is_retired("first"));
    EXPECT_EQ(kept, (std::vector<std::string>{sha256_hex("older"), sha256_hex("first")}));
    EXPECT_TRUE(tokens.set("first"));
    EXPECT_FALSE(tokens.is_retired("first"));
    EXPECT_TRUE(tokens.is_retired("second"));
    EXPECT_FALSE(tokens.is_retired(""));
    for (int i = 0; i < 40; ++i) tokens.set("t" + std::to_string(i));
    EXPECT_FALSE(tokens.is_retired("older")) << "only the newest few are kept";
    EXPECT_TRUE(tokens.is_retired("t38"));
}

}  // namespace
}  // namespace velk::cluster::member_changes_test
