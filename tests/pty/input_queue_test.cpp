#include "daemon/pty/input_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velk::session {
namespace {

TEST(InputQueue, WaitingPushesAreWrittenAsOneInPushOrder) {
    auto queue = std::make_shared<InputQueue>();
    InputSender tx(queue);
    for (const char* part : {"a", "bc", "", "d", "ef"}) ASSERT_TRUE(tx.push(part));
    EXPECT_EQ(queue->pop_coalesced(), "abcdef");
}

TEST(InputQueue, DisconnectsWhenTheLastSenderIsGoneButDeliversWhatWaits) {
    auto queue = std::make_shared<InputQueue>();
    std::optional<InputSender> tx(std::in_place, queue);
    InputSender copy = *tx;
    tx->push("x");
    tx.reset();
    EXPECT_EQ(queue->pop_coalesced(), "x");
    std::thread later([moved = std::move(copy)]() mutable { moved.push("y"); });
    later.join();
    // The copy is gone now too: the consumer learns it instead of waiting forever.
    EXPECT_EQ(queue->pop_coalesced(), "y");
    EXPECT_EQ(queue->pop_coalesced(), std::nullopt);
}

TEST(InputQueue, PushFailsAfterTheConsumerEnded) {
    auto queue = std::make_shared<InputQueue>();
    InputSender tx(queue);
    queue->close_receiver();
    EXPECT_FALSE(tx.push("late"));
    EXPECT_FALSE(InputSender().push("nowhere"));
}

}  // namespace
}  // namespace velk::session
