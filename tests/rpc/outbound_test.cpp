/*
 * Checks the path of a message to a client: a sender queues it and counts it as pending, the
 * writer coroutine moves it into a bounded backlog and writes it to the socket. The tests share a
 * socket double that records writes, and drive the io_context by hand to decide when the writer
 * runs. They cover what is dropped under pressure, when a message may skip the queue, and how the
 * writer ends: by closing once the senders are gone, or by aborting when replies alone exceed the
 * limit.
 */
#include <gtest/gtest.h>

#include "daemon/rpc/outbound.hpp"

namespace velk::rpc {
namespace {

// What a backlog over its limit gives up: session output first, then pushed events, oldest
// first; replies never (the backlog stays over its limit and the writer ends the connection).
TEST(WriterBacklog, ShedsOutputThenPushesNeverReplies) {
    // Runs of items pushed in order: 'o' output frames, 'p' pushed events, 'r' replies.
    struct Run {
        char kind;
        int count;
    };
    // The counts follow from a limit of 4096 items. 5000 outputs and a reply make 5001, so 905 go
    // and o905 is the oldest left. 4000 pushes, 10 outputs and 100 replies make 4110, so 14 go:
    // the 10 outputs, then p0 to p3. With 4100 replies and 5 pushes, losing the pushes still
    // leaves 4100, over the limit.
    const struct {
        const char* what;
        std::vector<Run> runs;
        std::size_t shed;
        bool over_limit;
        const char* first_frame;  // the oldest left of each kind ("" when none is left)
        const char* first_push;
        const char* first_reply;
    } cases[] = {
        {"5000 output frames, then a reply", {{'o', 5000}, {'r', 1}}, 905, false, "o905", "", "r0"},
        {"pushes only", {{'p', 4097}}, 1, false, "", "p1", ""},
        {"replies before pushes", {{'r', 2000}, {'p', 2097}}, 1, false, "", "p1", "r0"},
        {"output goes before pushes", {{'p', 4000}, {'o', 10}, {'r', 100}}, 14, false, "", "p4", "r0"},
        {"pushes between replies", {{'r', 10}, {'p', 5}, {'r', 4090}}, 5, true, "", "", "r0"},
        {"replies only", {{'r', 4097}}, 0, true, "", "", "r0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriterBacklog b;
        std::size_t shed = 0;
        // Counters for output, pushes and replies, in that order. Numbering each kind separately
        // makes a label such as "p4" tell how many of its kind came before it.
        int n[3] = {0, 0, 0};
        for (const auto& run : c.runs)
            for (int i = 0; i < run.count; ++i) {
                const int k = run.kind == 'o' ? 0 : run.kind == 'p' ? 1 : 2;
                const std::string label = run.kind + std::to_string(n[k]++);
                const bool output = run.kind == 'o';
                // Each push returns how many items it shed, so the sum covers shedding spread over
                // many pushes.
                shed += b.push(
                    {output,
                     output ? net::WsMessage::binary(std::string(1, '\x01') + label) : net::WsMessage::text(label),
                     run.kind == 'p'});
            }
        EXPECT_EQ(shed, c.shed);
        EXPECT_EQ(b.over_limit(), c.over_limit);
        std::string first[3];
        int replies = 0;
        for (const auto& item : b.items()) {
            const std::string data(item.message.data());
            const int k = item.is_output_frame ? 0 : item.is_push ? 1 : 2;
            // Output frames were stored with a leading marker byte, which is cut off to compare
            // the bare label.
            if (first[k].empty()) first[k] = item.is_output_frame ? data.substr(1) : data;
            replies += k == 2;
        }
        EXPECT_EQ(first[0], c.first_frame);
        EXPECT_EQ(first[1], c.first_push);
        EXPECT_EQ(first[2], c.first_reply);
        EXPECT_EQ(replies, n[2]) << "every reply is kept";
    }
}

TEST(OutboundSender, FlagsOutputFramesAndPushesAndFailsOnceWriterIsGone) {
    auto out = make_outbound();
    // These calls return an optional error, so false means the message was queued. A binary
    // message counts as output by its first byte, 1; an empty one or another first byte does not.
    EXPECT_FALSE(out.sender.queue_ws_message(net::WsMessage::binary(std::string(1, '\x01'))));
    EXPECT_FALSE(out.sender.queue_ws_message(net::WsMessage::binary("")));
    EXPECT_FALSE(out.sender.queue_ws_message(net::WsMessage::binary("\x02")));
    EXPECT_FALSE(out.sender.push_ws_text(net::WsMessage::text("event")));
    // Taking items off the receiver does not lower this count, and neither do failed sends raise
    // it: it is still 4 at the end.
    EXPECT_EQ(out.sender.pending(), 4u);
    auto a = out.receiver.try_pop(), b = out.receiver.try_pop(), c = out.receiver.try_pop(), d = out.receiver.try_pop();
    EXPECT_TRUE(a->is_output_frame);
    EXPECT_FALSE(b->is_output_frame);
    EXPECT_FALSE(c->is_output_frame);
    EXPECT_FALSE(a->is_push || b->is_push || c->is_push);
    EXPECT_TRUE(d->is_push);
    out.receiver.close();
    // The raw queue call returns the bare error, while the text calls put a prefix before it.
    EXPECT_EQ(out.sender.queue_ws_message(net::WsMessage::ping()), "ws writer task closed");
    EXPECT_EQ(out.sender.send_ws_text("x"), "websocket send error: ws writer task closed");
    EXPECT_EQ(out.sender.push_ws_text(net::WsMessage::text("x")), "websocket send error: ws writer task closed");
    EXPECT_EQ(out.sender.pending(), 4u);
}

}  // namespace
}  // namespace velk::rpc

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/log_capture.hpp"

namespace velk::rpc {
namespace {

// Socket double that records what is written and how the connection ends. Reads return an empty
// frame at once and control settings are ignored, since the writer tests need neither.
class RecordingSocket final : public net::ClientSocket {
public:
    explicit RecordingSocket(boost::asio::io_context& ioc) : ioc_(ioc) {}
    boost::asio::any_io_executor executor() const override { return ioc_.get_executor(); }
    void set_read_limit(std::uint64_t) override {}
    void set_pong_handler(std::function<void()>) override {}
    void report_control_frames(bool) override {}
    boost::asio::awaitable<net::InboundFrame> read() override { co_return net::InboundFrame{}; }
    boost::asio::awaitable<std::optional<std::string>> write(net::WsMessage m) override {
        written.emplace_back(m.data());
        // Suspends through the io_context, so a write is not finished at once and messages can
        // queue up behind it.
        co_await boost::asio::post(ioc_, boost::asio::use_awaitable);
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> close() override {
        closed = true;
        co_return;
    }
    void abort() override { aborted = true; }
    std::size_t send_now(std::span<const net::WsMessage* const> messages) override {
        // Takes the whole batch or nothing; zero makes the caller fall back to the queue.
        if (!takes_now) return 0;
        for (const auto* m : messages) written.emplace_back(m->data());
        return messages.size();
    }
    bool takes_now = false;
    std::vector<std::string> written;
    bool closed = false;
    bool aborted = false;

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
        // Length and letter vary with i, so a lost, repeated or swapped message would show up in
        // the comparison.
        expected.push_back(std::string(100 + i, 'a' + i % 26));
        out.sender.send_ws_text(expected.back());
        // Letting the writer run at every seventh message mixes single sends with groups that pile
        // up.
        if (i % 7 == 0) ioc.poll();
    }
    // Dropping the sender tells the writer that no more will come; it sends what is queued and
    // then closes.
    out.sender.reset();
    ioc.run();
    EXPECT_EQ(socket->written, expected);
    EXPECT_TRUE(socket->closed);
}

// The loop's message leaves at once only while the writer waits with nothing queued: behind a
// queued one, or refused by the socket, it keeps its place and the writer sends it.
TEST(WsWriter, SendsAtOnceOnlyWhileNothingWaits) {
    boost::asio::io_context ioc;
    auto socket = std::make_shared<RecordingSocket>(ioc);
    auto out = make_outbound();
    boost::asio::co_spawn(ioc, ws_writer_task(socket, std::move(out.receiver), out.sender.pending_counter(), "peer"),
                          boost::asio::detached);
    // Lets the writer start and reach its wait, without which the direct send below could not
    // happen.
    ioc.poll();
    socket->takes_now = true;
    EXPECT_EQ(out.sender.send_ws_message(net::WsMessage::text("a"), *socket), std::nullopt);
    EXPECT_EQ(socket->written, std::vector<std::string>{"a"});
    EXPECT_EQ(out.sender.pending(), 0u);
    // The false argument leaves the writer unwoken until wake_writer(). "b" therefore stays
    // queued, and "c" must wait behind it although the socket would take it now.
    out.sender.queue_ws_message(net::WsMessage::text("b"), false);
    out.sender.send_ws_message(net::WsMessage::text("c"), *socket, false);
    EXPECT_EQ(socket->written, std::vector<std::string>{"a"});
    socket->takes_now = false;
    out.sender.wake_writer();
    ioc.poll();
    // The queue is empty this time but the socket refuses, so "d" is queued and goes out on the
    // next poll.
    out.sender.send_ws_message(net::WsMessage::text("d"), *socket);
    ioc.poll();
    EXPECT_EQ(socket->written, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(out.sender.pending(), 0u);
    out.sender.reset();
    ioc.run();
    EXPECT_TRUE(socket->closed);
}

// A client more than a backlog's worth of replies behind is disconnected, and says so in the log,
// rather than left waiting for a reply that was dropped.
TEST(WsWriter, EndsTheConnectionRatherThanDropAReply) {
    test::LogCapture logs;
    boost::asio::io_context ioc;
    auto socket = std::make_shared<RecordingSocket>(ioc);
    auto out = make_outbound();
    // The <= queues one reply more than the limit, all before the writer starts, so it is over the
    // limit before its first write.
    for (std::size_t i = 0; i <= kWriterBacklogLimit; ++i) out.sender.send_ws_text("reply");
    boost::asio::co_spawn(ioc, ws_writer_task(socket, std::move(out.receiver), out.sender.pending_counter(), "peer"),
                          boost::asio::detached);
    ioc.run();
    EXPECT_TRUE(socket->aborted);
    EXPECT_TRUE(socket->written.empty());
    EXPECT_EQ(out.sender.send_ws_text("late"), "websocket send error: ws writer task closed");
    EXPECT_TRUE(logs.has("client exceeded its outbound limit - disconnecting")) << logs.text();
}

TEST(WsWriter, WakesTheConnectionWhenTheBacklogFallsBelowThePause) {
    boost::asio::io_context ioc;
    auto socket = std::make_shared<RecordingSocket>(ioc);
    auto out = make_outbound();
    int wakes = 0;
    // Starts ten messages above the pause mark, so the count falls through it once while draining.
    for (std::uint64_t i = 0; i < kOutboundPauseAt + 10; ++i) out.sender.send_ws_text("m");
    boost::asio::co_spawn(
        ioc, ws_writer_task(socket, std::move(out.receiver), out.sender.pending_counter(), "peer", [&] { ++wakes; }),
        boost::asio::detached);
    out.sender.reset();
    ioc.run();
    // The callback fires on the crossing, not for each message written below the mark.
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(socket->written.size(), kOutboundPauseAt + 10);
}

}  // namespace
}  // namespace velk::rpc
