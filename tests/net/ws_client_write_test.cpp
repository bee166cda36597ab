// What the client connection's writer sends over plain TCP: messages that waited together leave
// in one call to the socket when it has room, and one it cut short is finished before the next.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <string>
#include <vector>

#include "daemon/net/ws_socket.hpp"
#include "daemon/rpc/outbound.hpp"

namespace velk::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Socket = ws_detail::BeastClientSocket<PlainStream>;

// One message as the connection queues it, and the payload the client must read for it.
struct Sent {
    WsMessage message;
    std::string payload;
    bool text;
};

Sent output_frame(int i) {
    // A frame header, then shared reads of the session: from a few bytes to a flood's 256 KiB.
    std::string head = "\x01head" + std::to_string(i);
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::string all = head;
    const int count = i % 7 == 0 ? 64 : 1 + i % 5;
    for (int p = 0; p < count; ++p) {
        auto piece = std::make_shared<const std::string>(i % 7 == 0 ? 4096 : 300 + 97 * p,
                                                         static_cast<char>('a' + (i + p) % 26));
        all += *piece;
        pieces.push_back(std::move(piece));
    }
    return {WsMessage::binary(std::move(head), std::move(pieces)), all, false};
}

TEST(WsClientWrite, MessagesThatWaitTogetherArriveWholeAndInOrderWithRoomOrIntoAFullSocket) {
    for (const int buffer : {1 << 22, 32768}) {
        SCOPED_TRACE(buffer);
        asio::io_context ctx;
        asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket c(ctx);
        c.open(asio::ip::tcp::v4());
        c.set_option(asio::socket_base::receive_buffer_size(buffer));
        c.connect(acceptor.local_endpoint());
        auto s = acceptor.accept();
        s.set_option(asio::socket_base::send_buffer_size(buffer));
        auto server = std::make_shared<Socket>(PlainStream(std::move(s)));
        websocket::stream<beast::tcp_stream> client(beast::tcp_stream(std::move(c)));
        asio::co_spawn(ctx, server->ws().async_accept(use_awaitable), asio::detached);
        asio::co_spawn(ctx, client.async_handshake("127.0.0.1", "/", use_awaitable), asio::detached);
        ctx.run();
        ctx.restart();

        auto out = rpc::make_outbound();
        asio::co_spawn(ctx, rpc::ws_writer_task(server, std::move(out.receiver), out.sender.pending_counter(), "test"),
                       asio::detached);
        std::vector<Sent> sent;
        for (int i = 0; i < 70; ++i) {
            if (i % 4 == 3)
                sent.push_back({WsMessage::text("reply " + std::to_string(i)), "reply " + std::to_string(i), true});
            else
                sent.push_back(output_frame(i));
        }
        // In batches as a connection's output step queues them: the writer is woken once a batch.
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_FALSE(out.sender.queue_ws_message(sent[i].message, false));
            if (i % 6 == 5 || i + 1 == sent.size()) {
                out.sender.wake_writer();
                ctx.poll();
                ctx.restart();
            }
        }
        out.sender.reset();
        std::vector<std::pair<std::string, bool>> got;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < sent.size(); ++i) {
                    beast::flat_buffer b;
                    co_await client.async_read(b, use_awaitable);
                    got.emplace_back(beast::buffers_to_string(b.data()), client.got_text());
                }
                beast::flat_buffer b;
                auto [ec, n] = co_await client.async_read(b, asio::as_tuple(use_awaitable));  // the writer's close
                EXPECT_EQ(ec, websocket::error::closed);
            },
            asio::detached);
        ctx.run();
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_TRUE(got[i].first == sent[i].payload) << "message " << i;
            EXPECT_EQ(got[i].second, sent[i].text) << "message " << i;
        }
        EXPECT_EQ(out.sender.pending(), 0u);
    }
}

}  // namespace
}  // namespace velk::net
