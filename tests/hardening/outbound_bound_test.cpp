// A connection's outbound queue is bounded in bytes: session output is shed first, anything
// else over the bound ends the connection.
#include <gtest/gtest.h>

#include "daemon/rpc/outbound.hpp"

namespace velk::rpc {
namespace {

std::string output_frame(std::size_t size) {
    std::string bytes(size, 'x');
    bytes[0] = static_cast<char>(kOutputFrameType);
    return bytes;
}

TEST(OutboundByteBound, OutputIsShedThenTheClientIsCut) {
    auto out = make_outbound();
    int over = 0;
    out.sender.pending_counter()->on_over_limit = [&] { ++over; };
    const std::size_t chunk = kOutboundByteLimit / 4;
    // One message alone always fits, however large.
    EXPECT_FALSE(out.sender.send_ws_text(std::string(kOutboundByteLimit + 10, 'a')));
    EXPECT_EQ(out.sender.pending_bytes(), kOutboundByteLimit + 10);
    out.receiver.try_pop();
    out.sender.pending_counter()->bytes = 0;
    out.sender.pending_counter()->items = 0;

    for (int i = 0; i < 3; ++i) EXPECT_FALSE(out.sender.send_ws_text(std::string(chunk, 'a')));
    // Session output over the bound is dropped without an error.
    EXPECT_FALSE(out.sender.queue_ws_message(net::WsMessage::binary(output_frame(chunk + 10))));
    EXPECT_EQ(out.sender.pending_counter()->shed_output.load(), 1u);
    EXPECT_EQ(out.sender.pending(), 3u);
    EXPECT_EQ(over, 0);
    // A reply over the bound ends the connection, once.
    EXPECT_EQ(out.sender.send_ws_text(std::string(chunk + 10, 'a')), "websocket send error: ws writer task closed");
    EXPECT_EQ(out.sender.send_ws_text("small"), "websocket send error: ws writer task closed");
    EXPECT_EQ(over, 1);
}

}  // namespace
}  // namespace velk::rpc
