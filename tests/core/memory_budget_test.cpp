#include "daemon/core/memory_budget.hpp"

#include <gtest/gtest.h>

#include "daemon/core/daemon_memory.hpp"

namespace velk {
namespace {

struct Tree {
    std::shared_ptr<MemoryBudget> root = MemoryBudget::make("root", 100);
    std::shared_ptr<MemoryBudget> mid = MemoryBudget::make("mid", 60, root);
    std::shared_ptr<MemoryBudget> leaf = MemoryBudget::make("leaf", 40, mid);
    std::shared_ptr<MemoryBudget> other = MemoryBudget::make("other", 80, root);
};

// A taking is granted at every level or at none, and no level gives past its capacity: not a
// taking larger than a level that holds nothing, nor one of nearly all of a level holding little.
TEST(MemoryBudget, ATakingIsGrantedAtEveryLevelOrAtNone) {
    struct Case {
        const char* name;
        std::size_t leaf_before, other_before, wanted;
        bool granted;
        const char* full;  // the level that refused
    };
    const Case cases[] = {
        {"fits everywhere", 0, 0, 30, true, ""},
        {"past the leaf's capacity", 30, 0, 20, false, "leaf"},
        {"larger than the leaf, which is empty", 0, 0, 50, false, "leaf"},
        {"larger than the leaf, which holds little", 4, 0, 50, false, "leaf"},
        {"the whole leaf, which is empty", 0, 0, 40, true, ""},
        {"the whole leaf, which holds little", 4, 0, 40, false, "leaf"},
        {"nearly the whole leaf, which holds little", 4, 0, 36, true, ""},
        {"the leaf's room, with the parent's taken by a sibling", 0, 80, 30, false, "root"},
        {"exactly up to the root", 0, 70, 30, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        t.leaf->force_take(c.leaf_before);
        t.other->force_take(c.other_before);
        const auto root_before = t.root->used();
        const auto* full = t.leaf->full_level(c.wanted);
        EXPECT_EQ(full ? full->name() : std::string(), c.full);
        EXPECT_EQ(t.leaf->has_room(c.wanted), c.granted);
        EXPECT_EQ(t.leaf->try_take(c.wanted), c.granted);
        const auto taken = c.granted ? c.wanted : 0;
        EXPECT_EQ(t.leaf->used(), c.leaf_before + taken);
        EXPECT_EQ(t.mid->used(), c.leaf_before + taken);
        EXPECT_EQ(t.root->used(), root_before + taken);
    }
}

// A budget's reserve is taken from the levels above when it is made and kept for it: what it
// holds within it passes whatever the others hold, what goes past it is the levels above's to
// grant, and all of it goes back with the budget. One the levels above have no room for is not
// made.
TEST(MemoryBudget, AReserveIsWhatItsHolderMayHoldWhateverTheOthersHold) {
    auto root = MemoryBudget::make("root", 100);
    auto other = MemoryBudget::make("other", 100, root);
    {
        auto held = MemoryBudget::make_reserved("held", 50, 20, root);
        ASSERT_TRUE(held);
        EXPECT_EQ(root->used(), 20u);
        EXPECT_TRUE(other->try_take(80));
        EXPECT_FALSE(other->try_take(1)) << "the reserve is taken";
        EXPECT_FALSE(MemoryBudget::make_reserved("late", 50, 10, root)) << "no room left for its reserve";
        EXPECT_TRUE(held->try_take(15));
        EXPECT_EQ(root->used(), 100u) << "within the reserve: nothing more above";
        EXPECT_EQ(held->take_up_to(10), 5u) << "the rest of the reserve, the levels above being full";
        EXPECT_FALSE(held->try_take(1)) << "past the reserve the full root refuses";
        EXPECT_EQ(held->full_level(1), root.get());
        other->give_back(30);
        EXPECT_TRUE(held->try_take(25));
        EXPECT_EQ(root->used(), 95u);
        EXPECT_FALSE(held->try_take(10)) << "its own capacity";
        held->give_back(40);
        EXPECT_EQ(held->used(), 5u);
        EXPECT_EQ(root->used(), 70u) << "what went past the reserve is given back above";
        held->force_take(30);
        EXPECT_EQ(root->used(), 85u);
        held->give_back(35);
    }
    EXPECT_EQ(root->used(), 50u) << "the reserve went with its budget";
}

// A shared level's headroom is taken only by holders that hold little with the taking: those that
// hold much (the unread answers of a client that does not read) leave it to those that read.
TEST(MemoryBudget, HeadroomIsLeftForHoldersThatHoldLittle) {
    constexpr std::size_t K = 1024, M = 1024 * K;
    auto shared = MemoryBudget::make("clients", 20 * M);
    shared->keep_headroom(4 * M);
    auto heavy = MemoryBudget::make("heavy", 20 * M, shared);
    auto light = MemoryBudget::make("light", 8 * M, shared);
    auto other = MemoryBudget::make("other", 8 * M, shared);
    EXPECT_TRUE(heavy->try_take(15 * M));
    EXPECT_FALSE(heavy->try_take(2 * M)) << "into the headroom";
    EXPECT_EQ(heavy->full_level(2 * M), shared.get());
    EXPECT_TRUE(light->has_room(900 * K));
    EXPECT_TRUE(light->try_take(900 * K)) << "a light holder takes of the headroom";
    EXPECT_FALSE(light->try_take(200 * K)) << "with it, it holds more than a light holder does";
    EXPECT_TRUE(other->try_take(1 * M));
    EXPECT_EQ(shared->used(), 15 * M + 900 * K + 1 * M);
}

TEST(MemoryBudget, SlackTakesWhatEveryLevelHasRoomForAndNoMore) {
    Tree t;
    t.other->force_take(70);
    EXPECT_EQ(t.leaf->take_up_to(50), 30u);  // the root's room
    EXPECT_EQ(t.leaf->take_up_to(50), 0u);
    t.other->give_back(70);
    EXPECT_EQ(t.leaf->take_up_to(50), 10u);  // the leaf's room
    EXPECT_EQ(t.root->used(), 40u);
}

TEST(MemoryBudget, AHoldGivesBackWhatItHoldsAsItShrinksSplitsMovesAndGoes) {
    Tree t;
    {
        t.leaf->force_take(10);
        MemoryHold hold(t.leaf, 10);
        hold.resize(25);
        EXPECT_EQ(t.root->used(), 25u);
        MemoryHold moved = std::move(hold);
        EXPECT_EQ(hold.bytes(), 0u);
        moved.resize(6);
        EXPECT_EQ(t.root->used(), 6u);
        EXPECT_FALSE(moved.try_grow(40));
        EXPECT_TRUE(moved.try_grow(30));
        EXPECT_EQ(t.mid->used(), 36u);
        auto part = moved.split(20);
        EXPECT_EQ(part.bytes(), 20u);
        EXPECT_EQ(moved.bytes(), 16u);
        EXPECT_EQ(moved.split(100).bytes(), 16u) << "no more than it holds";
        EXPECT_EQ(t.root->used(), 20u);
    }
    EXPECT_EQ(t.root->used(), 0u);
    EXPECT_EQ(t.leaf->peak(), 36u);
}

TEST(MemoryBudget, AWaiterIsWokenWhenTheLevelThatLacksRoomIsGivenBytesBack) {
    Tree t;
    bool woken = false;
    t.leaf->force_take(40);
    t.leaf->when_room([&] { woken = true; });
    EXPECT_FALSE(woken);
    t.other->force_take(10);
    t.other->give_back(10);
    EXPECT_FALSE(woken) << "bytes given back elsewhere";
    t.leaf->give_back(50 - 10);
    EXPECT_TRUE(woken);
    bool at_once = false;
    t.leaf->when_room([&] { at_once = true; });
    EXPECT_TRUE(at_once);
}

// What the daemon keeps for each connection from the moment it is let in: its fixed cost, held
// from the start, and its floor, which its holdings take first. The connections of an account
// share its budget while any holds it.
TEST(DaemonMemory, AConnectionKeepsItsFloorAndFixedCostFromItsStart) {
    MemoryShares shares;
    shares.clients = 950;
    shares.scoped = 1000;
    shares.account = 500;
    shares.connection = 400;
    shares.scoped_connection = 300;
    shares.connection_floor = 100;
    shares.connection_fixed = 50;
    shares.clients_headroom = shares.scoped_headroom = 0;
    DaemonMemory memory(shares);
    std::vector<std::shared_ptr<MemoryBudget>> full;
    for (int i = 0; i < 6; ++i) full.push_back(memory.connection(memory.clients(), false));
    EXPECT_FALSE(memory.connection(memory.clients(), false)) << "950 is six connections' worth, not seven";
    EXPECT_EQ(memory.clients()->used(), 900u);
    EXPECT_EQ(full[0]->used(), 50u) << "its fixed cost";
    EXPECT_TRUE(full[0]->try_take(100)) << "its floor";
    EXPECT_EQ(memory.clients()->used(), 900u);
    EXPECT_FALSE(full[0]->try_take(51)) << "past the floor, the clients' room";
    EXPECT_TRUE(full[0]->try_take(50));
    full.pop_back();
    EXPECT_TRUE(full[0]->try_take(150));
    full.clear();
    EXPECT_EQ(memory.clients()->used(), 0u);

    auto a = memory.account("alice");
    auto first = memory.connection(a, true);
    auto second = memory.connection(memory.account("alice"), true);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->try_take(300 - 50));
    EXPECT_TRUE(second->try_take(100)) << "within its floor";
    EXPECT_FALSE(second->try_take(100)) << "the account's 500 are held";
    auto bob = memory.connection(memory.account("bob"), true);
    EXPECT_TRUE(bob->try_take(200));
    EXPECT_EQ(memory.total()->capacity(), shares.total());
}

}  // namespace
}  // namespace velk
