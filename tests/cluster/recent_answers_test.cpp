// The answers a link carried lately, offered again when it ends: by link, oldest first, once,
// within their time; each in the room of its peer's budget it was made in, which it gives back
// when it goes: given way to a new answer, past its while, or offered again and done.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"
#include "daemon/core/daemon_memory.hpp"

namespace velk::cluster {
namespace {

using namespace std::chrono_literals;
using parts_test::id_of;
using Offer = RecentAnswers::Offer;

const Uuid kPeer = id_of(100), kOther = id_of(101);

// A peer's budget of 10 bytes below all peers' of 15.
struct Budgets {
    std::shared_ptr<MemoryBudget> all = MemoryBudget::make("peers", 15);
    std::shared_ptr<MemoryBudget> peer = MemoryBudget::make("peer", 10, all);
    std::shared_ptr<MemoryBudget> other = MemoryBudget::make("other", 10, all);
};

// An answer of `bytes` made in as much room again (it and its frame) of `budget`.
Offer made(int id, std::size_t bytes, const std::shared_ptr<MemoryBudget>& budget, bool read = false) {
    budget->force_take(2 * bytes);
    return Offer{{id_of(id), std::string(bytes, 'x')}, std::nullopt, MemoryHold(budget, 2 * bytes), read};
}

std::vector<Uuid> ids(const std::vector<Offer>& offers) {
    std::vector<Uuid> out;
    for (const auto& o : offers) out.push_back(o.answer.request_id);
    return out;
}

TEST(RecentAnswers, ALinksAnswersComeBackOnceOldestFirstAndOnlyItsOwn) {
    Budgets b;
    RecentAnswers recent(1h);
    recent.written(1, kPeer, made(1, 1, b.peer));
    recent.written(2, kPeer, made(2, 1, b.peer));
    recent.written(1, kPeer, made(3, 1, b.peer));
    EXPECT_EQ(b.peer->used(), 3u) << "what is kept holds the answer alone, its frame gone";
    EXPECT_EQ(ids(recent.ended(1)), (std::vector<Uuid>{id_of(1), id_of(3)}));
    EXPECT_TRUE(recent.ended(1).empty()) << "offered again a second time";
    EXPECT_EQ(ids(recent.ended(2)), std::vector<Uuid>{id_of(2)});
    EXPECT_TRUE(recent.ended(7).empty());
    EXPECT_EQ(b.peer->used(), 0u) << "the offers taken and dropped gave their room back";
}

// The answer to a read is not kept: its asker asks again on its next link. It gives its room
// back once written.
TEST(RecentAnswers, AnAnswerToAReadIsNotKept) {
    Budgets b;
    RecentAnswers recent(1h);
    recent.written(1, kPeer, made(1, 4, b.peer, true));
    EXPECT_EQ(b.peer->used(), 0u);
    EXPECT_TRUE(recent.ended(1).empty());
    EXPECT_FALSE(recent.keeps(kPeer));
}

// A link keeps what it wrote a while; offered again when it ends, an answer has the rest of the
// time it was first given, not only the link's while (its asker, frozen past the link's life,
// still waits on it once back), and no more than that.
TEST(RecentAnswers, AnAnswerIsKeptItsWhileAndOfferedAgainForTheRestOfItsTime) {
    Budgets b;
    RecentAnswers brief(1ms);
    brief.written(1, kPeer, made(1, 1, b.peer));
    const auto written = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - written < 2ms) {
    }
    EXPECT_TRUE(brief.ended(1).empty()) << "kept past its time";

    RecentAnswers recent(1h);
    auto late = made(1, 1, b.peer);
    late.until = std::chrono::steady_clock::now() - 1ms;
    recent.written(1, kPeer, std::move(late));
    EXPECT_TRUE(recent.ended(1).empty()) << "kept past the time it had";
    const auto life = std::chrono::steady_clock::now() + 2h;
    auto lasting = made(2, 1, b.peer);
    lasting.until = life;
    recent.written(2, kPeer, std::move(lasting));
    auto again = recent.ended(2);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].until, life);
    recent.written(3, kPeer, std::move(again[0]));
    auto third = recent.ended(3);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].until, life) << "each link that ends gave it more time";
    EXPECT_EQ(b.peer->used(), 1u) << "the offer taken holds its room";
    third.clear();
    EXPECT_EQ(b.peer->used(), 0u);
}

// Kept answers give way to the room a new answer asks for, oldest first: the peer's own while its
// own room is what lacks, anyone's while all peers' room is.
TEST(RecentAnswers, KeptAnswersGiveWayOldestFirst) {
    struct Case {
        const char* what;
        std::vector<std::pair<Uuid, std::size_t>> kept;  // in the order written, each on a link of its own
        Uuid asker;
        std::size_t asked;
        std::vector<int> gone;  // which of `kept` gave way
    };
    const std::vector<Case> cases{
        {"room enough: none", {{kPeer, 4}}, kPeer, 6, {}},
        {"the peer's own room lacks: its oldest", {{kPeer, 4}, {kOther, 2}, {kPeer, 4}}, kPeer, 4, {0}},
        {"not another's for the peer's own room", {{kOther, 4}}, kPeer, 11, {}},
        {"all peers' room lacks: the oldest of anyone", {{kOther, 5}, {kPeer, 3}, {kOther, 4}}, kPeer, 5, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Budgets b;
        RecentAnswers recent(1h);
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            const auto& [peer, bytes] = c.kept[i];
            recent.written(i + 1, peer, made(static_cast<int>(i), bytes, peer == kPeer ? b.peer : b.other));
        }
        const auto& budget = c.asker == kPeer ? b.peer : b.other;
        std::vector<int> gone;
        while (recent.give_way(c.asker, *budget, c.asked)) {
        }
        for (std::size_t i = 0; i < c.kept.size(); ++i)
            if (recent.ended(i + 1).empty()) gone.push_back(static_cast<int>(i));
        if (c.gone.empty())
            EXPECT_TRUE(gone.empty());
        else
            EXPECT_EQ(std::vector<int>(gone.begin(), gone.begin() + std::min(gone.size(), c.gone.size())), c.gone);
    }
}

// What is kept goes once its while is over, whether or not anything asks for its room.
TEST(RecentAnswers, WhatIsPastItsWhileGoesWithoutBeingAsked) {
    Budgets b;
    RecentAnswers recent(1h);
    auto soon = made(1, 3, b.peer);
    soon.until = std::chrono::steady_clock::now() + 50ms;
    recent.written(1, kPeer, std::move(soon));
    recent.written(2, kOther, made(2, 2, b.other));
    EXPECT_EQ(recent.bytes(), 5u);
    recent.expire(std::chrono::steady_clock::now() + 100ms);
    EXPECT_EQ(recent.bytes(kPeer), 0u);
    EXPECT_EQ(recent.bytes(kOther), 2u);
    EXPECT_EQ(b.peer->used(), 0u);
    EXPECT_EQ(b.all->used(), 2u);
}

}  // namespace
}  // namespace velk::cluster
