#include "daemon/core/memory_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/daemon_memory.hpp"
#include "support/run_awaitable.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Tree {
    std::shared_ptr<MemoryBudget> root = MemoryBudget::make("root", 100);
    std::shared_ptr<MemoryBudget> mid = MemoryBudget::make("mid", 60, root);
    std::shared_ptr<MemoryBudget> leaf = MemoryBudget::make("leaf", 40, mid);
    std::shared_ptr<MemoryBudget> other = MemoryBudget::make("other", 80, root);
};

// A taking is granted at every level or at none; a level holding little grants any size, so
// that the little others hold never keeps out a taking of nearly all of it.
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
        {"larger than the leaf, which is empty", 0, 0, 50, true, ""},
        {"larger than the leaf, which holds little", 4, 0, 50, true, ""},
        {"larger than the leaf, which holds more than a little", 6, 0, 50, false, "leaf"},
        {"the whole leaf, which holds little", 4, 0, 40, true, ""},
        {"nearly the whole leaf, which holds little", 4, 0, 37, true, ""},
        {"nearly the whole leaf, which holds more than a little", 6, 0, 37, false, "leaf"},
        {"larger than the leaf, with the parent's room taken by a sibling", 0, 80, 50, false, "root"},
        {"the root full of another branch", 0, 70, 35, false, "root"},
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
        EXPECT_EQ(t.leaf->try_take(c.wanted), c.granted);
        const auto taken = c.granted ? c.wanted : 0;
        EXPECT_EQ(t.leaf->used(), c.leaf_before + taken);
        EXPECT_EQ(t.mid->used(), c.leaf_before + taken);
        EXPECT_EQ(t.root->used(), root_before + taken);
    }
}

// What the asker holds already (a request's own message) is judged as if it were not held; what
// others hold still counts.
TEST(MemoryBudget, WhatTheAskerHoldsStandsNotInItsOwnWay) {
    Tree t;
    t.leaf->force_take(30);
    EXPECT_FALSE(t.leaf->try_take(20));
    EXPECT_TRUE(t.leaf->has_room_or_floor(1, 30));
    EXPECT_TRUE(t.leaf->try_take(20, 30));
    EXPECT_EQ(t.root->used(), 50u);
    t.leaf->give_back(20);
    t.leaf->force_take(25);
    EXPECT_FALSE(t.leaf->try_take(20, 30));
    EXPECT_EQ(t.leaf->full_level(20, 30), t.leaf.get());
    EXPECT_EQ(t.root->used(), 55u);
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

TEST(MemoryBudget, AHoldGivesBackWhatItHoldsAsItShrinksMovesAndGoes) {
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
    }
    EXPECT_EQ(t.root->used(), 0u);
    EXPECT_EQ(t.leaf->peak(), 36u);
}

// A wait for room ends as soon as room is given back anywhere above the full level, and runs
// out at its deadline when none is.
TEST(MemoryBudget, AWaitForRoomEndsWhenRoomComesBackOrAtItsDeadline) {
    asio::io_context io;
    Tree t;
    t.other->force_take(90);
    auto result = test::run_awaitable(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
        const bool ran_out = co_await t.leaf->take(20, MemoryBudget::Clock::now() + 50ms);
        asio::steady_timer later(io, 20ms);
        later.async_wait([&](auto) { t.other->give_back(50); });
        const bool woken = co_await t.leaf->take(20, MemoryBudget::Clock::now() + 30s);
        co_return std::pair{ran_out, woken};
    }());
    EXPECT_FALSE(result.first);
    EXPECT_TRUE(result.second);
    EXPECT_EQ(t.leaf->used(), 20u);

    bool woken = false;
    t.leaf->force_take(40);
    t.leaf->when_room([&] { woken = true; });
    EXPECT_FALSE(woken);
    t.leaf->give_back(50);
    EXPECT_TRUE(woken);
}

TEST(DaemonMemory, AnAccountsConnectionsShareOneBudgetWhileAnyHoldsIt) {
    MemoryShares shares;
    shares.account = 10;
    DaemonMemory memory(shares);
    auto a = memory.account("alice");
    auto first = memory.connection(a, true);
    auto second = memory.connection(memory.account("alice"), true);
    first->force_take(6);
    EXPECT_FALSE(second->try_take(6));
    auto bob = memory.connection(memory.account("bob"), true);
    EXPECT_TRUE(bob->try_take(6));
    first->give_back(6);
    bob->give_back(6);
    EXPECT_EQ(memory.clients()->used(), 0u);
}

}  // namespace
}  // namespace velk
