// What waits for a connection's writer is counted once, in the connection's budget, until it is
// written or dropped: an answer in the room it was made in, grown or shrunk to its size; anything
// else taken as it is queued.
#include <gtest/gtest.h>

#include "daemon/rpc/outbound.hpp"

namespace velk::rpc {
namespace {

std::string output_frame(std::size_t size) {
    std::string bytes(size, 'x');
    bytes[0] = static_cast<char>(kOutputFrameType);
    return bytes;
}

TEST(OutboundRoom, WhatWaitsIsCountedOnceInTheConnectionsBudgetUntilItGoes) {
    auto budget = MemoryBudget::make("connection", 10000);
    auto out = make_outbound();
    out.sender.pending_counter()->budget = budget;
    EXPECT_FALSE(out.sender.send_ws_text(std::string(100, 'a')));
    EXPECT_EQ(budget->used(), 100u);
    // An answer's room becomes its own: no more than it is, counted once.
    MemoryHold room(budget, 0);
    ASSERT_TRUE(room.try_grow(300));
    EXPECT_FALSE(out.sender.send_ws_text(std::string(200, 'b'), std::move(room)));
    EXPECT_EQ(budget->used(), 300u);
    MemoryHold small(budget, 0);
    ASSERT_TRUE(small.try_grow(50));
    EXPECT_FALSE(out.sender.send_ws_text(std::string(400, 'c'), std::move(small)));
    EXPECT_EQ(budget->used(), 700u) << "made already, it is counted whole";
    EXPECT_FALSE(out.sender.queue_ws_message(net::WsMessage::binary(output_frame(1000))));
    EXPECT_EQ(budget->used(), 1700u);
    EXPECT_EQ(out.sender.pending(), 4u);
    EXPECT_EQ(out.sender.pending_bytes(), 1700u);
    // Written or dropped, each gives back what it held.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(out.receiver.try_pop());
    EXPECT_EQ(budget->used(), 0u);
    out.sender.reset();
    EXPECT_EQ(out.sender.send_ws_text("late"), "websocket send error: ws writer task closed");
    EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace velk::rpc
