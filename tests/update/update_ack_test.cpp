// An update's acknowledgement reaches the connection that asked as a reply, also when its reply
// queue is full at that moment (a client that pipelines its updates).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/app/module_needs.hpp"
#include "daemon/rpc/async_queue.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/reply_channel.hpp"
#include "daemon/update/self_update.hpp"
#include "daemon/update/update_channels.hpp"
#include "support/test_daemon_state.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::update {
namespace {

namespace sm = wire::server_message;

TEST(UpdateAck, ARequesterWithAFullReplyQueueIsAnsweredOnceThereIsRoomAndNotOnlyPushedIt) {
    auto state = test::test_daemon_state();
    boost::asio::io_context io;
    auto [reply_tx, reply_rx] = rpc::make_queue<rpc::QueuedReply>(1);
    ASSERT_EQ(reply_tx.try_push(wire::ServerMessage(sm::Error{"an earlier reply"})), rpc::PushStatus::ok);
    auto daemon = update_needs(*state);
    auto pushes = daemon.channels->update_ack_tx.subscribe();
    rpc::ConnectionContext connection;
    connection.connection_id = "conn-1";
    connection.reply = reply_tx;
    const wire::ClientMessage asked(wire::client_message::DaemonSelfUpdateFromUrl{"https://example.invalid/m.json"});
    const rpc::Request request{std::make_shared<rpc::ConnectionContext>(connection),
                               std::make_shared<wire::ClientMessage>(asked)};
    auto requester = std::make_shared<const UpdateRequester>(UpdateRequester{
        rpc::ReplyChannel<sm::DaemonUpdateAck>::of<wire::ClientMessage::Kind::DaemonSelfUpdateFromUrl>(request),
        io.get_executor()});
    publish_update_ack(daemon, requester, std::nullopt, false, "manifest fetch failed");

    // Every other client is pushed it; the requester is not, its reply being on its way.
    auto pushed = pushes.try_recv();
    ASSERT_EQ(pushed.status, RecvStatus::ok);
    EXPECT_EQ(pushed.value->answered, "conn-1");

    io.poll();
    ASSERT_TRUE(reply_rx.try_pop());  // the earlier reply leaves, which makes room
    io.poll();
    auto reply = reply_rx.try_pop();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->message);
    const auto* ack = reply->message->get_if<sm::DaemonUpdateAck>();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->ok);
    EXPECT_EQ(ack->message, "manifest fetch failed");
}

}  // namespace
}  // namespace velk::update
