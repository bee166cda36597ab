#include <gtest/gtest.h>

#include "daemon/rpc/outbound.hpp"

namespace velk::rpc {
namespace {

OutboundItem text(int i) { return {false, net::WsMessage::text(std::to_string(i))}; }
OutboundItem frame(int i) {
    std::string bytes(25, '\0');
    bytes[0] = 0x01;
    bytes += std::to_string(i);
    return {true, net::WsMessage::binary(bytes)};
}

TEST(WriterBacklog, ShedsOldestOutputFrameFirst) {
    WriterBacklog b;
    for (int i = 0; i < 5000; ++i) b.push(frame(i));
    std::size_t shed = b.push(text(-1));
    // 5000 frames + 1 reply, limit 4096: the 905 oldest frames go.
    EXPECT_EQ(b.size(), kWriterBacklogLimit);
    EXPECT_EQ(shed, 1u);
    EXPECT_EQ(b.items().front().message.data().substr(25), "905");
    EXPECT_EQ(b.items().back().message.data(), "-1");
}

TEST(WriterBacklog, WithoutOutputFramesTheOldestItemGoes) {
    WriterBacklog b;
    std::size_t shed = 0;
    for (int i = 0; i < 4097; ++i) shed += b.push(text(i));
    EXPECT_EQ(shed, 1u);
    EXPECT_EQ(b.items().front().message.data(), "1");
}

TEST(OutboundSender, FlagsOutputFramesAndFailsOnceWriterIsGone) {
    auto out = make_outbound();
    EXPECT_FALSE(out.sender.queue_ws_message(net::WsMessage::binary(std::string(1, '\x01'))));
    EXPECT_FALSE(out.sender.queue_ws_message(net::WsMessage::binary("")));
    EXPECT_FALSE(out.sender.queue_ws_message(net::WsMessage::binary("\x02")));
    EXPECT_EQ(out.sender.pending(), 3u);
    auto a = out.receiver.try_pop(), b = out.receiver.try_pop(), c = out.receiver.try_pop();
    EXPECT_TRUE(a->is_output_frame);
    EXPECT_FALSE(b->is_output_frame);
    EXPECT_FALSE(c->is_output_frame);
    out.receiver.close();
    EXPECT_EQ(out.sender.queue_ws_message(net::WsMessage::ping()), "ws writer task closed");
    EXPECT_EQ(out.sender.send_ws_text("x"), "websocket send error: ws writer task closed");
    EXPECT_EQ(out.sender.pending(), 3u);
}

}  // namespace
}  // namespace velk::rpc

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace velk::rpc {
namespace {

class RecordingSocket final : public net::ClientSocket {
public:
    explicit RecordingSocket(boost::asio::io_context& ioc) : ioc_(ioc) {}
    boost::asio::any_io_executor executor() const override { return ioc_.get_executor(); }
    void set_read_limit(std::uint64_t) override {}
    void set_pong_handler(std::function<void()>) override {}
    void report_control_frames(bool) override {}
    boost::asio::awaitable<net::InboundFrame> read() override { co_return net::InboundFrame{}; }
    boost::asio::awaitable<std::optional<std::string>> write(const net::WsMessage& m) override {
        written.emplace_back(m.data());
        co_await boost::asio::post(ioc_, boost::asio::use_awaitable);
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> close() override {
        closed = true;
        co_return;
    }
    std::vector<std::string> written;
    bool closed = false;

private:
    boost::asio::io_context& ioc_;
};

TEST(WsWriter, SendsEverythingInOrderThenClosesWhenSendersAreGone) {
    boost::asio::io_context ioc;
    auto socket = std::make_shared<RecordingSocket>(ioc);
    auto out = make_outbound();
    boost::asio::co_spawn(ioc, ws_writer_task(socket, std::move(out.receiver), out.sender.pending_counter(), "peer"),
                          boost::asio::detached);
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back(std::string(100 + i, 'a' + i % 26));
        out.sender.send_ws_text(expected.back());
        if (i % 7 == 0) ioc.poll();
    }
    out.sender.reset();
    ioc.run();
    EXPECT_EQ(socket->written, expected);
    EXPECT_TRUE(socket->closed);
}

TEST(WsWriter, WakesTheConnectionWhenTheBacklogFallsBelowThePause) {
    boost::asio::io_context ioc;
    auto socket = std::make_shared<RecordingSocket>(ioc);
    auto out = make_outbound();
    int wakes = 0;
    for (std::uint64_t i = 0; i < kOutboundPauseAt + 10; ++i) out.sender.send_ws_text("m");
    boost::asio::co_spawn(ioc,
                          ws_writer_task(socket, std::move(out.receiver), out.sender.pending_counter(), "peer",
                                         [&] { ++wakes; }),
                          boost::asio::detached);
    out.sender.reset();
    ioc.run();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(socket->written.size(), kOutboundPauseAt + 10);
}

}  // namespace
}  // namespace velk::rpc
