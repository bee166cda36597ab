// Room for an answer to a peer, taken before it is made: grown from what its request holds when
// every level of the peer's budget has room, or when the request is alone there; else waited
// for while its peer's answers drain, and given up once none drained for a while.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "daemon/cluster/parts/answer_room.hpp"
#include "support/run_awaitable.hpp"

namespace velk::cluster {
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

TEST(AnswerRoom, AnAnswerGrowsWhereEveryLevelHasRoomOrItsRequestIsAlone) {
    struct Case {
        const char* what;
        std::size_t peer_before, other_before, request, grown_to;
        std::size_t at_work;
        bool granted;
    };
    const Case cases[] = {
        {"room at every level", 0, 0, 100, 30 * M, 0, true},
        {"past the peer's room beside its other answers", 20 * M, 0, 100, 30 * M, 0, false},
        {"larger than the peer's room, the request alone", 0, 0, 100, 90 * M, 0, true},
        {"alone beside a few waiting requests' bytes", 3000, 0, 100, 90 * M, 0, true},
        {"larger than the peer's room beside little else", 300 * 1024, 0, 100, 90 * M, 0, true},
        {"alone beside the small rooms of requests at work", 6 * M, 0, 100, 90 * M, 6 * M, true},
        {"beside more than what requests at work hold", 6 * M, 0, 100, 90 * M, 100 * 1024, false},
        {"larger than what all peers have left", 0, 50 * M, 100, 60 * M, 0, false},
        {"shrinking", 0, 0, 30 * M, 10 * M, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Budgets b;
        auto before = held(b.peer, c.peer_before);
        auto others = held(b.other, c.other_before);
        auto hold = held(b.peer, c.request);
        EXPECT_EQ(grow_alone(hold, c.grown_to, c.at_work), c.granted);
        EXPECT_EQ(hold.bytes(), c.granted ? c.grown_to : c.request);
        EXPECT_EQ(b.peer->used(), c.peer_before + hold.bytes());
    }
}

// A wait for room ends with it once an answer of the peer's drains; with none drained it is given
// up after its quiet while, the request's own bytes given back too; each drain gives it a while
// again; a request whose asker gave it up stops waiting; kept answers make room when asked. What
// comes and goes of another peer's while it holds the room is no drain.
TEST(AnswerRoom, ARequestWaitsWhileAnswersDrainAndIsGivenUpWhenNoneDoes) {
    enum class Then { drain, nothing, drain_slowly, give_up, give_way, others_churn };
    struct Case {
        const char* what;
        Then then;
        bool granted;
    };
    const Case cases[] = {
        {"an answer drains", Then::drain, true},
        {"none does", Then::nothing, false},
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
        wait.held = held(b.peer, 0);
        wait.bytes = 20 * M;
        wait.quiet = 300ms;
        wait.end = Clock::now() + 30s;
        if (c.then == Then::give_way)
            wait.give_way = [&](std::size_t) { return std::exchange(unread, std::nullopt).has_value(); };
        wait.given_up = [&] { return given_up; };
        std::optional<MemoryHold> got;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got = co_await wait_for_room(std::move(wait)); }, asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer t(io);
                const auto after = [&](auto d) -> asio::awaitable<void> {
                    t.expires_after(d);
                    co_await t.async_wait(asio::use_awaitable);
                };
                switch (c.then) {
                    case Then::drain:
                        co_await after(100ms);
                        unread.reset();
                        break;
                    case Then::drain_slowly:
                        // Room for 20 MiB comes only at the second drain, past one quiet while.
                        for (int i = 0; i < 2; ++i) {
                            co_await after(200ms);
                            pieces.pop_back();
                        }
                        break;
                    case Then::give_up:
                        co_await after(50ms);
                        given_up = true;
                        break;
                    case Then::others_churn:
                        // As long as the wait lasts, 10 s at most.
                        for (int i = 0; i < 200 && !got; ++i) {
                            co_await after(50ms);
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
        EXPECT_EQ(static_cast<bool>(*got), c.granted);
        if (c.granted) {
            EXPECT_EQ(got->bytes(), 20 * M);
        } else {
            EXPECT_LT(Clock::now() - began, 5s) << "waited on for nothing";
        }
        got.reset();
        unread.reset();
        pieces.clear();
        stuck.reset();
        EXPECT_EQ(b.peer->used(), 0u) << "what was held was given back";
    }
}

asio::awaitable<void> wait_into(RoomWait wait, std::optional<MemoryHold>* got) {
    *got = co_await wait_for_room(std::move(wait));
}

// Requests that wait their turn while their peer reads its answers one at a time: each drain's
// room is taken again at once, by one of them, so the level never holds less when the others
// look. They wait on all the same, however many quiet whiles their turn is in coming.
TEST(AnswerRoom, RequestsWaitOnWhileEachDrainIsTakenAgainAtOnce) {
    Budgets b;
    asio::io_context io;
    // Room for one answer at a time: 25 of the peer's 40 MiB, taken by the one being read.
    constexpr int kWaiting = 6;
    std::optional<MemoryHold> reading = held(b.peer, 25 * M);
    std::vector<std::optional<MemoryHold>> got(kWaiting);
    for (auto& one : got) {
        RoomWait wait;
        wait.held = held(b.peer, 0);
        wait.bytes = 25 * M;
        wait.quiet = 300ms;
        wait.end = Clock::now() + 30s;
        asio::co_spawn(io, wait_into(std::move(wait), &one), asio::detached);
    }
    int granted = 0, refused = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            std::vector<bool> seen(kWaiting);
            // An answer read every 100 ms: six turns are two quiet whiles.
            for (int tick = 0; tick < 100 && granted + refused < kWaiting; ++tick) {
                t.expires_after(90ms);
                co_await t.async_wait(asio::use_awaitable);
                reading.reset();
                t.expires_after(10ms);
                co_await t.async_wait(asio::use_awaitable);
                for (int i = 0; i < kWaiting; ++i) {
                    if (!got[i] || seen[i]) continue;
                    seen[i] = true;
                    if (!*got[i]) {
                        ++refused;
                        continue;
                    }
                    ++granted;
                    reading = std::move(*got[i]);
                }
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(granted, kWaiting);
    EXPECT_EQ(refused, 0) << "refused while the answers before them drained";
    reading.reset();
    got.clear();
    EXPECT_EQ(b.peer->used(), 0u);
}

TEST(AnswerRoom, TheLastAnswerOfAKindIsWhatTheNextIsExpectedToTake) {
    AnswerSizes sizes;
    EXPECT_FALSE(sizes.last("fs_read_binary"));
    sizes.made("fs_read_binary", 10);
    sizes.made("fs_read_binary", 7);
    sizes.made("", 99);
    EXPECT_EQ(sizes.last("fs_read_binary"), 7u);
    EXPECT_FALSE(sizes.last(""));
}

}  // namespace
}  // namespace velk::cluster
