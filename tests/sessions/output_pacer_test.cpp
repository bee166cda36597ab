// Live readers that keep up hold the producer back; one that stops moving is let go, and is held
// again once it has caught up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "daemon/sessions/output_pacer.hpp"

namespace velk::sessions {
namespace {

using namespace std::chrono_literals;

TEST(OutputPacer, ProducerWaitsForAReaderThatKeepsUpAndNeverOutrunsIt) {
    // A long limit: the reader below always moves well within it, so it is never let go.
    auto pacer = std::make_shared<OutputPacer>(8, 60s);
    auto reader = pacer->join(0);
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> max_ahead{0};
    std::thread producer([&] {
        for (std::uint64_t seq = 1; seq <= 2000; seq += 2) {
            pacer->wait_for_room(2);
            published = seq + 1;
            pacer->published(seq + 1);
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
    producer.join();
    EXPECT_LE(max_ahead.load(), 8u);
    EXPECT_FALSE(reader->let_go());
}

TEST(OutputPacer, AReaderThatStopsIsLetGoAndHeldAgainOnceCaughtUp) {
    auto pacer = std::make_shared<OutputPacer>(4, 50ms);
    auto stuck = pacer->join(0);
    auto moving = pacer->join(0);
    pacer->published(4);
    // `stuck` never takes anything: the producer goes on after the limit, letting it go only.
    moving->taken(4);
    pacer->wait_for_room(4);
    EXPECT_TRUE(stuck->let_go());
    EXPECT_FALSE(moving->let_go());
    pacer->published(8);

    // A let-go reader no longer holds the producer back.
    moving->taken(8);
    auto room = std::async(std::launch::async, [&] { pacer->wait_for_room(4); });
    EXPECT_EQ(room.wait_for(30s), std::future_status::ready);

    // Part of the way is not caught up; all of it is.
    stuck->taken(6);
    EXPECT_TRUE(stuck->let_go());
    stuck->taken(8);
    EXPECT_FALSE(stuck->let_go());
}

TEST(OutputPacer, AReaderThatEndsReleasesAWaitingProducer) {
    auto pacer = std::make_shared<OutputPacer>(4, 60s);
    auto reader = pacer->join(0);
    pacer->published(4);
    std::promise<void> started;
    auto room = std::async(std::launch::async, [&] {
        started.set_value();
        pacer->wait_for_room(4);
    });
    started.get_future().wait();
    reader.reset();
    EXPECT_EQ(room.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pacer->readers(), 0u);
}

}  // namespace
}  // namespace velk::sessions
