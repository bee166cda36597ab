// Live readers that keep up hold the producer back; one that stops moving is let go, and is held
// again only once it has kept up for a long while.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/sessions/output_pacer.hpp"

namespace velk::sessions {
namespace {

constexpr std::uint64_t kNoByteWindow = ~0ull;

// The producer's side as the terminal's reader has it: ask for room, else wait for the wake.
struct Producer {
    std::shared_ptr<OutputPacer> pacer;
    std::atomic<int> wakes{0};

    bool ask(std::size_t n, bool overdue = false) {
        return pacer->room_for(
            n, [this] { ++wakes; }, overdue);
    }
    // Waits for room as the reader does, the wake-up being its only way on. The wake-ups are
    // counted before asking: the reader may move, and wake the producer, before the ask returns.
    void wait_for_room(std::size_t n) {
        for (;;) {
            const int seen = wakes.load();
            if (ask(n)) return;
            while (wakes.load() == seen) std::this_thread::yield();
        }
    }
};

TEST(OutputPacer, ProducerWaitsForAReaderThatKeepsUpAndNeverOutrunsIt) {
    Producer producer{std::make_shared<OutputPacer>(8, kNoByteWindow)};
    auto& pacer = producer.pacer;
    auto reader = pacer->join(0);
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> max_ahead{0};
    std::thread producing([&] {
        for (std::uint64_t seq = 1; seq <= 2000; seq += 2) {
            producer.wait_for_room(2);
            published = seq + 1;
            pacer->published(seq + 1, seq + 1);
        }
    });
    std::uint64_t taken = 0;
    while (taken < 2000) {
        const auto p = published.load();
        if (p > taken) {
            max_ahead = std::max<std::uint64_t>(max_ahead, p - taken);
            taken = p;
            reader->taken(taken);
        } else {
            std::this_thread::yield();
        }
    }
    producing.join();
    EXPECT_LE(max_ahead.load(), 8u);
    EXPECT_FALSE(reader->let_go());
}

// A client that reads by fits (a phone on a bad link, a throttled tab) catches up between them:
// it is waited for again only once it has kept up for a long while, not at every fit.
TEST(OutputPacer, AReaderLetGoIsHeldAgainOnlyAfterKeepingUpForALongWhile) {
    OutputPacer::Clock::time_point now{};
    Producer producer{std::make_shared<OutputPacer>(4, kNoByteWindow, [&] { return now; })};
    auto& pacer = producer.pacer;
    auto stuck = pacer->join(0);
    auto moving = pacer->join(0);
    pacer->published(4, 4);
    // `stuck` never takes anything: the producer waits, and once its step passes it goes on,
    // letting only `stuck` go.
    moving->taken(4);
    EXPECT_FALSE(producer.ask(4));
    EXPECT_TRUE(producer.ask(4, true));
    EXPECT_TRUE(stuck->let_go());
    EXPECT_FALSE(moving->let_go());
    pacer->published(8, 8);

    // A let-go reader no longer holds the producer back.
    moving->taken(8);
    EXPECT_TRUE(producer.ask(4));

    // It catches up at once, stops again, and is still not waited for.
    now += std::chrono::seconds(1);
    stuck->taken(8);
    EXPECT_TRUE(stuck->let_go());
    pacer->published(16, 16);
    moving->taken(16);
    EXPECT_TRUE(producer.ask(4));
    now += std::chrono::seconds(2);
    pacer->published(24, 24);
    moving->taken(24);
    EXPECT_TRUE(producer.ask(4));

    // Caught up, but last behind less than the interval ago: still let go.
    stuck->taken(24);
    now += OutputPacer::kHoldAgainAfter - std::chrono::seconds(1);
    pacer->published(26, 26);
    stuck->taken(26);
    EXPECT_TRUE(stuck->let_go());
    // Kept up for the whole interval: held again.
    now += std::chrono::seconds(1);
    pacer->published(28, 28);
    stuck->taken(28);
    EXPECT_FALSE(stuck->let_go());
    moving->taken(28);
    pacer->published(32, 32);
    moving->taken(32);
    EXPECT_FALSE(producer.ask(4));
}

// A reader that trickles (moves a little each step, never enough) is let go once the wait has
// lasted its longest: no one reader holds the program for long.
TEST(OutputPacer, AReaderThatTricklesIsLetGoOnceTheWaitLastsItsLongest) {
    OutputPacer::Clock::time_point now{};
    Producer producer{std::make_shared<OutputPacer>(4, kNoByteWindow, [&] { return now; })};
    auto& pacer = producer.pacer;
    auto slow = pacer->join(0);
    pacer->published(100, 100);
    ASSERT_FALSE(producer.ask(4));
    std::uint64_t taken = 0;
    while (now < OutputPacer::Clock::time_point{} + OutputPacer::kLongestHold - std::chrono::milliseconds(100)) {
        now += std::chrono::milliseconds(100);
        slow->taken(++taken);
        ASSERT_FALSE(producer.ask(4, true));
        ASSERT_FALSE(slow->let_go());
    }
    now += std::chrono::milliseconds(100);
    slow->taken(++taken);
    EXPECT_TRUE(producer.ask(4, true));
    EXPECT_TRUE(slow->let_go());
}

// A step of a wait the pacer did not hold (another receiver had no room, and output was
// published meanwhile) lets no reader go: the reader behind then gets a whole step of its own.
TEST(OutputPacer, AStepOfAWaitThePacerDidNotHoldLetsNoReaderGo) {
    Producer producer{std::make_shared<OutputPacer>(4, kNoByteWindow)};
    auto& pacer = producer.pacer;
    auto reader = pacer->join(0);
    pacer->published(2, 2);
    ASSERT_TRUE(producer.ask(1));
    pacer->published(4, 4);
    EXPECT_FALSE(producer.ask(4, true));
    EXPECT_FALSE(reader->let_go());
    EXPECT_TRUE(producer.ask(4, true));
    EXPECT_TRUE(reader->let_go());
}

TEST(OutputPacer, AReaderThatMovesOrEndsWakesAWaitingProducer) {
    Producer producer{std::make_shared<OutputPacer>(4, kNoByteWindow)};
    auto& pacer = producer.pacer;
    auto reader = pacer->join(0);
    auto other = pacer->join(0);
    pacer->published(4, 4);
    other->taken(4);
    ASSERT_FALSE(producer.ask(4));
    // Moving part of the way leaves no room yet: no wake-up.
    reader->taken(2);
    EXPECT_EQ(producer.wakes.load(), 0);
    reader->taken(4);
    EXPECT_EQ(producer.wakes.load(), 1);

    pacer->published(8, 8);
    other->taken(8);
    ASSERT_FALSE(producer.ask(4));
    reader.reset();
    EXPECT_EQ(producer.wakes.load(), 2);
    EXPECT_EQ(pacer->readers(), 1u);
    EXPECT_TRUE(producer.ask(4));
}

// Large chunks hold the producer back by their bytes long before their number does.
TEST(OutputPacer, AReaderIsHeldByTheBytesItIsBehind) {
    Producer producer{std::make_shared<OutputPacer>(512, 1000)};
    auto& pacer = producer.pacer;
    auto reader = pacer->join(0);
    pacer->published(2, 600);
    EXPECT_TRUE(producer.ask(1));
    pacer->published(3, 1100);
    ASSERT_FALSE(producer.ask(1));
    // Still behind by the bytes of the third chunk and more.
    reader->taken(1);
    EXPECT_EQ(producer.wakes.load(), 0);
    reader->taken(2);
    EXPECT_EQ(producer.wakes.load(), 1);
    EXPECT_TRUE(producer.ask(1));
}

// A reader's loop that holds its chunks back to save wake-ups is told when the producer starts to
// wait for it, and only then: once a wait, and never for a reader the producer does not wait for.
TEST(OutputPacer, OnlyTheReadersTheProducerWaitsForAreToldOnceAWait) {
    Producer producer{std::make_shared<OutputPacer>(4, kNoByteWindow)};
    auto& pacer = producer.pacer;
    auto behind = pacer->join(0);
    auto ahead = pacer->join(0);
    int behind_told = 0, ahead_told = 0;
    behind->on_held([&] { ++behind_told; });
    ahead->on_held([&] { ++ahead_told; });
    pacer->published(4, 4);
    ahead->taken(4);
    EXPECT_FALSE(behind->holds_back());

    ASSERT_FALSE(producer.ask(4));
    EXPECT_EQ(behind_told, 1);
    EXPECT_TRUE(behind->holds_back());
    EXPECT_EQ(ahead_told, 0);
    EXPECT_FALSE(ahead->holds_back());
    // Asked again during the same wait: told already.
    ASSERT_FALSE(producer.ask(4));
    EXPECT_EQ(behind_told, 1);

    // It moved: it holds its chunks back again until the producer waits for it anew.
    behind->taken(2);
    EXPECT_FALSE(behind->holds_back());
    ASSERT_FALSE(producer.ask(4));
    EXPECT_EQ(behind_told, 2);

    // It moved during the step: waited for another. Still where it was a step later: let go,
    // and it no longer holds the producer back.
    ASSERT_FALSE(producer.ask(4, true));
    EXPECT_FALSE(behind->let_go());
    ASSERT_TRUE(producer.ask(4, true));
    EXPECT_TRUE(behind->let_go());
    EXPECT_FALSE(behind->holds_back());
    EXPECT_EQ(ahead_told, 0);
}

}  // namespace
}  // namespace velk::sessions
