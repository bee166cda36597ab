// The answers a link carried lately, offered again when it ends: by link, oldest first, once,
// within the window's time and room; and the room itself, per peer and over all of them, which
// answers that wait for a link take first.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"

namespace velk::cluster {
namespace {

using namespace std::chrono_literals;
using parts_test::id_of;
using Offer = RecentAnswers::Offer;

Offer first(int id, std::size_t bytes) {
    return Offer{{id_of(id), std::string(bytes, 'x')}, std::nullopt, std::nullopt};
}

std::vector<Uuid> ids(const std::vector<Offer>& offers) {
    std::vector<Uuid> out;
    for (const auto& o : offers) out.push_back(o.answer.request_id);
    return out;
}

const Uuid kPeer = id_of(100), kOther = id_of(101);

TEST(RecentAnswers, ALinksAnswersComeBackOnceOldestFirstAndOnlyItsOwn) {
    RecentAnswers recent(1h, 1024, 4096);
    recent.written(1, kPeer, first(1, 1));
    recent.written(2, kPeer, first(2, 1));
    recent.written(1, kPeer, first(3, 1));
    EXPECT_EQ(ids(recent.ended(1)), (std::vector<Uuid>{id_of(1), id_of(3)}));
    EXPECT_TRUE(recent.ended(1).empty()) << "offered again a second time";
    EXPECT_EQ(ids(recent.ended(2)), std::vector<Uuid>{id_of(2)});
    EXPECT_TRUE(recent.ended(7).empty());
}

TEST(RecentAnswers, TheOldestGiveWayToTheRoomAndTheTime) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;  // payload bytes of the answers written, in order
        std::vector<int> kept;           // the ones offered when the link ends
    };
    const std::vector<Case> cases{
        {"all within the room", {4, 4, 2}, {0, 1, 2}},
        {"one over drops the oldest", {4, 4, 4}, {1, 2}},
        {"a big one drops all before it", {2, 2, 10}, {2}},
        {"one larger than the room is not kept", {2, 11}, {0}},
    };
    for (const auto& c : cases) {
        RecentAnswers recent(1h, 10, 100);
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            recent.written(1, kPeer, first(static_cast<int>(i), c.sizes[i]));
        std::vector<Uuid> want;
        for (int i : c.kept) want.push_back(id_of(i));
        EXPECT_EQ(ids(recent.ended(1)), want) << c.what;
        EXPECT_EQ(recent.bytes(), 0u) << c.what << ": the offers taken were dropped";
    }

    RecentAnswers brief(1ms, 1024, 4096);
    brief.written(1, kPeer, first(1, 1));
    const auto written = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - written < 2ms) {
    }
    EXPECT_TRUE(brief.ended(1).empty()) << "kept past its time";

    // Offered again, an answer is kept no longer than the time it was first kept for.
    RecentAnswers recent(1h, 1024, 4096);
    recent.written(1, kPeer, Offer{{id_of(1), "a"}, std::chrono::steady_clock::now() - 1ms, std::nullopt});
    EXPECT_TRUE(recent.ended(1).empty()) << "kept past the time it had";
    recent.written(2, kPeer, first(2, 1));
    auto again = recent.ended(2);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_TRUE(again[0].until);
    EXPECT_LE(*again[0].until, std::chrono::steady_clock::now() + 1h);
    const auto until = *again[0].until;
    recent.written(3, kPeer, std::move(again[0]));
    auto third = recent.ended(3);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].until, until) << "each link that ends gave it more time";
}

// A link keeps what it wrote a while; offered again when it ends, an answer has the rest of the
// time it was first given, not only the link's while: its asker, frozen past the link's life,
// still waits on it once back.
TEST(RecentAnswers, AnAnswerOfferedAgainHasTheRestOfItsTimeNotOnlyItsLinksWhile) {
    RecentAnswers recent(1s, 1024, 4096);
    const auto life = std::chrono::steady_clock::now() + 1h;
    recent.written(1, kPeer, Offer{{id_of(1), "a"}, life, std::nullopt});
    auto again = recent.ended(1);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_TRUE(again[0].until);
    EXPECT_EQ(*again[0].until, life);
}

// Every peer's answers share one room: the oldest kept give way to another peer's.
TEST(RecentAnswers, AllPeersTogetherKeepNoMoreThanTheWhole) {
    RecentAnswers recent(1h, 10, 15);
    recent.written(1, kPeer, first(1, 8));
    recent.written(2, kOther, first(2, 8));
    EXPECT_EQ(recent.bytes(), 8u);
    EXPECT_TRUE(recent.ended(1).empty());
    EXPECT_EQ(ids(recent.ended(2)), std::vector<Uuid>{id_of(2)});
}

// Answers that wait for a link hold their room until they go or are written; kept answers give
// theirs up to them, and an answer finds no room once waiting ones fill it.
TEST(RecentAnswers, AnswersThatWaitForALinkComeFirstAndGiveTheirRoomBack) {
    RecentAnswers recent(1h, 10, 100);
    recent.written(1, kPeer, first(1, 4));
    recent.written(1, kPeer, first(2, 4));
    {
        auto six = recent.hold(kPeer, 6);
        ASSERT_TRUE(six);
        EXPECT_EQ(recent.bytes(kPeer), 10u) << "the oldest kept gave way";
        auto one = recent.hold(kPeer, 1);
        ASSERT_TRUE(one);
        EXPECT_EQ(recent.bytes(kPeer), 7u);
        EXPECT_FALSE(recent.hold(kPeer, 4)) << "waiting answers filled the room";
        EXPECT_TRUE(recent.hold(kOther, 10)) << "another peer has a room of its own";
        EXPECT_TRUE(recent.ended(1).empty());
        // Written, what waited is kept in the room it held.
        recent.written(2, kPeer, Offer{{id_of(3), std::string(6, 'x')}, std::nullopt, std::move(six)});
        EXPECT_EQ(recent.bytes(kPeer), 7u);
    }
    EXPECT_EQ(recent.bytes(kPeer), 6u);
    {
        // The link ends: its answers go out again, each holding its room while it waits.
        auto again = recent.ended(2);
        ASSERT_EQ(ids(again), std::vector<Uuid>{id_of(3)});
        EXPECT_EQ(recent.bytes(kPeer), 6u);
    }
    EXPECT_EQ(recent.bytes(), 0u);
}

// A request takes room for its answer before the answer is made: as much as the last answer of
// its kind, or what it is taken to need while none was made. A peer that holds nothing is let in
// whatever the size; one whose answers fill its room, or all peers' room, waits, and is woken
// when room is given back.
TEST(RecentAnswers, ARequestTakesRoomForItsAnswerBeforeItIsMade) {
    constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* what;
        std::size_t made;          // the last answer of the kind (0: none made yet)
        std::size_t unmade;        // what it takes while none was made
        std::vector<Uuid> before;  // the peers admitted first, each holding its room
        bool admitted;             // whether kPeer's request is let in next
    };
    const std::vector<Case> cases{
        {"a peer that holds nothing", 4, kAll, {}, true},
        {"room for one more", 4, kAll, {kPeer}, true},
        {"its room filled", 4, kAll, {kPeer, kPeer}, false},
        {"an unmade kind that may be large takes all that is left", 0, kAll, {kPeer}, false},
        {"an unmade kind that takes little", 0, 1, {kPeer, kPeer, kPeer}, true},
        {"another peer's room is its own", 4, kAll, {kOther, kOther}, true},
        {"every peer's room filled", 4, kAll, {kOther, kOther, id_of(102), id_of(102), kPeer}, false},
        {"a peer that holds nothing, whatever the others hold",
         4,
         kAll,
         {kOther, kOther, id_of(102), id_of(102)},
         true},
    };
    for (const auto& c : cases) {
        RecentAnswers recent(1h, 10, 18);
        if (c.made) recent.made("k", c.made);
        std::vector<RecentAnswers::Hold> held;
        for (const auto& peer : c.before) {
            auto hold = recent.admit(peer, "k", c.unmade, [] {});
            ASSERT_TRUE(hold) << c.what;
            held.push_back(std::move(*hold));
        }
        int woken = 0;
        auto hold = recent.admit(kPeer, "k", c.unmade, [&] { ++woken; });
        EXPECT_EQ(hold.has_value(), c.admitted) << c.what;
        if (!held.empty()) held.pop_back();
        EXPECT_EQ(woken, c.admitted ? 0 : 1) << c.what << ": not woken when room was given back";
    }

    // One that may be large does not wait for small answers, and takes what they leave.
    RecentAnswers recent(1h, 10, 100);
    auto small = recent.admit(kPeer, "ack", 1, [] {});
    auto read = recent.admit(kPeer, "read", kAll, [] {});
    ASSERT_TRUE(small && read);
    EXPECT_EQ(recent.bytes(kPeer), 10u);
    EXPECT_FALSE(recent.admit(kPeer, "other read", kAll, [] {}));
}

// Made, an answer keeps the room it needs when there is some, its peer holds nothing else, or it
// tells of a change made; otherwise it gives its room up (its request is then told there was
// none). Kept answers give way.
TEST(RecentAnswers, AMadeAnswerKeepsTheRoomItNeedsOrGivesItUp) {
    RecentAnswers recent(1h, 10, 100);
    recent.made("k", 2);
    recent.written(1, kPeer, first(1, 7));
    auto a = recent.admit(kPeer, "k", 0, [] {});
    auto b = recent.admit(kPeer, "k", 0, [] {});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(recent.bytes(kPeer), 4u) << "the kept answer gave way";
    EXPECT_TRUE(a->settle(5));
    EXPECT_EQ(recent.bytes(kPeer), 7u);
    auto c = recent.admit(kPeer, "k", 0, [] {});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->settle(6, true)) << "an answer that must go, beside others";
    EXPECT_EQ(recent.bytes(kPeer), 13u);
    c.reset();
    EXPECT_FALSE(b->settle(6)) << "more than the room beside another";
    EXPECT_EQ(recent.bytes(kPeer), 5u);
    a.reset();
    EXPECT_EQ(recent.bytes(kPeer), 0u);
    auto alone = recent.admit(kPeer, "k", 0, [] {});
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->settle(50)) << "a peer that holds nothing else has room for one answer however large";
    EXPECT_EQ(recent.bytes(kPeer), 50u);
}

}  // namespace
}  // namespace velk::cluster
