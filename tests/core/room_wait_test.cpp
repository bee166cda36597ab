// The one wait for room: it waits while the level that has no room drains, gives up once that
// level has given nothing back for its quiet while, or once it is given up; what is larger than
// its holder's budget waits for the oversize room's turn, one item at a time in the tree, and a
// holder that keeps the turn past its time while another principal waits is cut.
#include "daemon/core/room_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "daemon/core/answer_sizes.hpp"
#include "daemon/core/oversize_room.hpp"
#include "support/run_awaitable.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t M = 1u << 20;

struct Budgets {
    std::shared_ptr<MemoryBudget> all = MemoryBudget::make("peers", 100 * M);
    std::shared_ptr<MemoryBudget> peer = MemoryBudget::make("peer", 40 * M, all);
    std::shared_ptr<MemoryBudget> other = MemoryBudget::make("other", 80 * M, all);
};

MemoryHold held(const std::shared_ptr<MemoryBudget>& budget, std::size_t bytes) {
    budget->force_take(bytes);
    return MemoryHold(budget, bytes);
}

asio::awaitable<void> after(Lasting<asio::io_context> io, Clock::duration d) {
    asio::steady_timer t(*io, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A wait for room ends with it once what fills the level drains; with nothing drained it is given
// up after its quiet while; each drain gives it a while again; one given up stops waiting; room
// given way makes room when asked. What comes and goes at another level while one holds the room
// is no drain.
TEST(RoomWait, AWaitGoesOnWhileTheFullLevelDrainsAndIsGivenUpWhenNothingDoes) {
    enum class Then { drain, nothing, drain_slowly, give_up, give_way, others_churn };
    struct Case {
        const char* what;
        Then then;
        bool granted;
    };
    const Case cases[] = {
        {"what fills it drains", Then::drain, true},
        {"nothing does", Then::nothing, false},
        {"a little drains again and again", Then::drain_slowly, true},
        {"its asker gave it up", Then::give_up, false},
        {"kept answers give way", Then::give_way, true},
        {"another peer's small messages come and go", Then::others_churn, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Budgets b;
        asio::io_context io;
        auto unread = std::make_optional(held(b.peer, 38 * M));
        // Drained in steps of 10 MiB, each a little under the wait's quiet while apart.
        std::vector<MemoryHold> pieces;
        if (c.then == Then::drain_slowly) {
            unread.reset();
            for (int i = 0; i < 4; ++i) pieces.push_back(held(b.peer, 10 * M));
        }
        // Another peer's answer that is never read holds the room of all peers.
        std::optional<MemoryHold> stuck;
        if (c.then == Then::others_churn) {
            unread.reset();
            stuck = held(b.other, 85 * M);
        }
        bool given_up = false;
        RoomWait wait;
        wait.quiet = 300ms;
        wait.end = Clock::now() + 30s;
        if (c.then == Then::give_way)
            wait.give_way = [&](std::size_t) { return std::exchange(unread, std::nullopt).has_value(); };
        wait.given_up = [&] { return given_up; };
        MemoryHold hold(b.peer, 0);
        std::optional<RoomOutcome> got;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got = co_await take_room(hold, 20 * M, std::move(wait)); },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                switch (c.then) {
                    case Then::drain:
                        co_await after(io, 100ms);
                        unread.reset();
                        break;
                    case Then::drain_slowly:
                        // Room for 20 MiB comes only at the second drain, past one quiet while.
                        for (int i = 0; i < 2; ++i) {
                            co_await after(io, 200ms);
                            pieces.pop_back();
                        }
                        break;
                    case Then::give_up:
                        co_await after(io, 50ms);
                        given_up = true;
                        break;
                    case Then::others_churn:
                        for (int i = 0; i < 200 && !got; ++i) {
                            co_await after(io, 50ms);
                            held(b.other, 4096);
                        }
                        break;
                    case Then::nothing:
                    case Then::give_way: break;
                }
            },
            asio::detached);
        const auto began = Clock::now();
        io.run();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got == RoomOutcome::taken, c.granted);
        if (c.granted) {
            EXPECT_EQ(hold.bytes(), 20 * M);
        } else {
            EXPECT_EQ(hold.bytes(), 0u);
            EXPECT_LT(Clock::now() - began, 5s) << "waited on for nothing";
        }
        hold.reset();
        unread.reset();
        pieces.clear();
        stuck.reset();
        EXPECT_EQ(b.peer->used(), 0u) << "what was held was given back";
    }
}

asio::awaitable<void> wait_into(Lasting<MemoryHold> hold, std::size_t bytes, RoomWait wait,
                                std::optional<RoomOutcome>* got) {
    *got = co_await take_room(hold, bytes, std::move(wait));
}

// Requests that wait their turn while their holder reads its answers one at a time: each drain's
// room is taken again at once, by one of them, so the level never holds less when the others
// look. They wait on all the same, however many quiet whiles their turn is in coming.
TEST(RoomWait, RequestsWaitOnWhileEachDrainIsTakenAgainAtOnce) {
    Budgets b;
    asio::io_context io;
    // Room for one answer at a time: 25 of the peer's 40 MiB, taken by the one being read.
    constexpr int kWaiting = 6;
    std::optional<MemoryHold> reading = held(b.peer, 25 * M);
    std::vector<MemoryHold> holds;
    for (int i = 0; i < kWaiting; ++i) holds.emplace_back(b.peer, 0);
    std::vector<std::optional<RoomOutcome>> got(kWaiting);
    for (int i = 0; i < kWaiting; ++i) {
        RoomWait wait;
        wait.quiet = 300ms;
        wait.end = Clock::now() + 30s;
        asio::co_spawn(io, wait_into(holds[i], 25 * M, std::move(wait), &got[i]), asio::detached);
    }
    int granted = 0, refused = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<bool> seen(kWaiting);
            // An answer read every 100 ms: six turns are two quiet whiles.
            for (int tick = 0; tick < 100 && granted + refused < kWaiting; ++tick) {
                co_await after(io, 90ms);
                reading.reset();
                co_await after(io, 10ms);
                for (int i = 0; i < kWaiting; ++i) {
                    if (!got[i] || seen[i]) continue;
                    seen[i] = true;
                    if (*got[i] != RoomOutcome::taken) {
                        ++refused;
                        continue;
                    }
                    ++granted;
                    reading = std::move(holds[i]);
                }
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(granted, kWaiting);
    EXPECT_EQ(refused, 0) << "refused while the answers before them drained";
    reading.reset();
    holds.clear();
    EXPECT_EQ(b.peer->used(), 0u);
}

// The tree of a daemon: two principals of 10 MiB below one root, which keeps room for one item
// of up to 30 MiB at a time.
struct Daemon {
    std::shared_ptr<MemoryBudget> root = MemoryBudget::make("daemon", 100 * M);
    std::shared_ptr<MemoryBudget> a = MemoryBudget::make("a", 10 * M, root);
    std::shared_ptr<MemoryBudget> b = MemoryBudget::make("b", 10 * M, root);
    std::shared_ptr<OversizeRoom> room = OversizeRoom::make(MemoryBudget::make("oversize", 30 * M, root), 200ms);
    Daemon() { root->keep_oversize(room); }
};

// An item larger than its holder's budget moves to the oversize room, its holder's bytes given
// back; the next waits for it to go; one larger than the room, or in a tree that keeps none, is
// too large at once.
TEST(RoomWait, OneItemLargerThanItsBudgetIsHeldAtATimeInTheOversizeRoom) {
    asio::io_context io;
    Daemon d;
    MemoryHold first(d.a, 0);
    first.try_grow(4 * M);
    const auto taken = test::run_awaitable(io, take_room(first, 16 * M, RoomWait{}));
    EXPECT_EQ(taken, RoomOutcome::taken);
    EXPECT_TRUE(first.oversize());
    EXPECT_EQ(first.bytes(), 20 * M);
    EXPECT_EQ(d.a->used(), 0u) << "its own bytes moved with it";
    EXPECT_TRUE(first.try_grow(5 * M)) << "it grows where it is";

    // The second waits for the turn; once the first goes it has it.
    MemoryHold second(d.b, 0);
    std::optional<RoomOutcome> got;
    RoomWait patient;
    patient.quiet = 10s;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await take_room(second, 12 * M, std::move(patient)); },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await after(io, 50ms);
            EXPECT_FALSE(got) << "the turn is the first's";
            first.reset();
        },
        asio::detached);
    io.restart();
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, RoomOutcome::taken);
    EXPECT_TRUE(second.oversize());

    MemoryHold huge(d.a, 0);
    EXPECT_EQ(test::run_awaitable(io, take_room(huge, 31 * M, RoomWait{})), RoomOutcome::too_large);
    auto lone = MemoryBudget::make("lone", 10 * M);
    MemoryHold unkept(lone, 0);
    EXPECT_EQ(test::run_awaitable(io, take_room(unkept, 11 * M, RoomWait{})), RoomOutcome::too_large);
    second.reset();
    EXPECT_EQ(d.root->used(), 0u);
}

// Messages read piece by piece on two connections, each holding a part, fill the level above them:
// one that may go to the oversize room goes there with its part, and the other then has room for
// the rest of its own. One that holds nothing yet, or that may not, waits (given up here after its
// quiet while): at the full level it would wait on the other for ever, and what comes and goes
// there beside them keeps a wait from giving up.
TEST(RoomWait, APartHeldWhileALevelAboveIsFullGoesToTheOversizeRoom) {
    struct Case {
        const char* name;
        bool part_is_oversize;
        std::size_t part;
        RoomOutcome outcome;
    };
    for (const auto& c : {Case{"a part, may go", true, 6 * M, RoomOutcome::taken},
                          Case{"nothing held yet", true, 0, RoomOutcome::ran_out},
                          Case{"a part, may not go", false, 6 * M, RoomOutcome::ran_out}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Daemon d;
        auto clients = MemoryBudget::make("clients", 12 * M, d.root);
        auto a = MemoryBudget::make("a", 10 * M, clients);
        auto b = MemoryBudget::make("b", 10 * M, clients);
        auto others = MemoryBudget::make("others", 10 * M, clients);
        MemoryHold first(a, 0), second(b, 0), rest(others, 0);
        ASSERT_TRUE(first.try_grow(c.part));
        ASSERT_TRUE(second.try_grow(6 * M));
        ASSERT_TRUE(rest.try_grow(6 * M - c.part));
        RoomWait wait;
        wait.quiet = 100ms;
        wait.most_is_oversize = true;
        wait.part_is_oversize = c.part_is_oversize;
        EXPECT_EQ(test::run_awaitable(io, take_room(first, 1 * M, std::move(wait))), c.outcome);
        EXPECT_EQ(first.oversize(), c.outcome == RoomOutcome::taken);
        if (c.outcome == RoomOutcome::taken) {
            EXPECT_EQ(first.bytes(), 7 * M);
            EXPECT_EQ(clients->used(), 6 * M - c.part + 6 * M) << "its part went with it";
            EXPECT_TRUE(second.try_grow(2 * M)) << "the other's rest has room";
        }
        first.reset();
        second.reset();
        rest.reset();
        EXPECT_EQ(d.root->used(), 0u);
    }
}

// A holder that has had the turn past its time is cut when another principal waits for it, and
// not when only its own next item does: a reader's item is let be for as long as it takes.
TEST(RoomWait, AHolderPastItsTimeIsCutForAnotherPrincipalOnly) {
    for (const bool same_principal : {false, true}) {
        SCOPED_TRACE(same_principal ? "its own next item waits" : "another principal waits");
        asio::io_context io;
        Daemon d;
        int cuts = 0;
        MemoryHold first(d.a, 0);
        RoomWait holding;
        holding.cut = [&] {
            ++cuts;
            first.reset();
        };
        ASSERT_EQ(test::run_awaitable(io, take_room(first, 15 * M, std::move(holding))), RoomOutcome::taken);
        MemoryHold next(same_principal ? d.a : d.b, 0);
        RoomWait waiting;
        waiting.quiet = 100ms;
        const auto got = test::run_awaitable(io, take_room(next, 15 * M, std::move(waiting)));
        EXPECT_EQ(cuts, same_principal ? 0 : 1);
        EXPECT_EQ(got, same_principal ? RoomOutcome::ran_out : RoomOutcome::taken);
    }
}

// Made already, an answer is held at once or not at all: in its budget, in the oversize room when
// it is larger than its budget and the turn is free, else refused.
TEST(RoomWait, WhatIsMadeIsHeldAtOnceOrRefused) {
    Daemon d;
    MemoryHold small(d.a, 0);
    EXPECT_TRUE(hold_now(small, 3 * M));
    EXPECT_TRUE(hold_now(small, 1 * M)) << "shrinking";
    EXPECT_EQ(d.a->used(), 1 * M);
    auto filler = held(d.a, 8 * M);
    MemoryHold lacking(d.a, 0);
    EXPECT_FALSE(hold_now(lacking, 2 * M)) << "within its budget's capacity, but it is full";
    MemoryHold large(d.b, 0);
    EXPECT_TRUE(hold_now(large, 12 * M));
    EXPECT_TRUE(large.oversize());
    MemoryHold another(d.b, 0);
    EXPECT_FALSE(hold_now(another, 12 * M)) << "the turn is taken";
    EXPECT_EQ(d.b->used(), 0u);
}

// What the next answer of a kind is expected to take: the last one's, and what changes added
// since. Of a kind none was made of, one is made at a time until one has been.
TEST(AnswerSizes, TheNextAnswerIsExpectedAsLargeAsTheLastAndWhatChangesAdded) {
    AnswerSizes sizes;
    EXPECT_FALSE(sizes.expected("list_tasks"));
    sizes.made("list_tasks", 10);
    sizes.made("list_tasks", 7);
    sizes.made("", 99);
    EXPECT_EQ(sizes.expected("list_tasks"), 7u);
    EXPECT_FALSE(sizes.expected(""));
    sizes.grew(100);
    EXPECT_EQ(sizes.expected("list_tasks"), 107u);
    sizes.made("list_projects", 5);
    EXPECT_EQ(sizes.expected("list_projects"), 5u) << "what grew before it was made is in it";
    sizes.forget("list_tasks");
    EXPECT_FALSE(sizes.expected("list_tasks"));

    asio::io_context io;
    int started = 0;
    bool alone = false;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto turn = co_await sizes.first_of("get_team");
                const bool first = ++started == 1;
                co_await after(io, 20ms);
                if (first) {
                    alone = started == 1;
                    sizes.made("get_team", 1);
                }
            },
            asio::detached);
    io.run();
    EXPECT_TRUE(alone) << "the others waited for the first to be made";
    EXPECT_EQ(started, 3);
    EXPECT_EQ(sizes.expected("get_team"), 1u);
}

}  // namespace
}  // namespace velk
