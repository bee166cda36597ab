// A connection's stream of a local session, as its loop polls it.
#include <boost/asio/io_context.hpp>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/sessions/session_streams.hpp"
#include "session_fixture.hpp"

namespace velk::test {
namespace {

class SessionStreams : public SessionFixture {
protected:
    // The session's stream as a connection's stream lane opens it.
    std::shared_ptr<rpc::OutputStream> open_stream(const wire::SessionInfo& info) {
        sessions::spawn_output_task(manager_, info.id, manager_->subscribe_output(info.id), 0, sessions::StreamSinks{},
                                    streams_);
        return streams_.stream_of(info.id);
    }
    // Polls `stream` as a loop that stays awake would, adding what it takes to `seen`, until
    // `text` is there.
    bool poll_until(rpc::OutputStream& stream, std::string& seen, const std::string& text) {
        std::vector<rpc::OutputItem> items;
        std::vector<wire::ServerMessage> notices;
        return wait_until([&] {
            if (stream.poll(items, 16, 1 << 20, notices) == rpc::OutputStream::Poll::moved)
                for (auto& item : std::exchange(items, {})) seen += item.bytes();
            return seen.find(text) != std::string::npos;
        });
    }
    rpc::ConnectionSessionState streams_{std::make_shared<std::atomic<std::uint64_t>>(0)};
    // The loop a stream's wake-up is bound to: it outlives the sessions, which the fixture's
    // TearDown ends, as a connection's loop outlives what its streams are woken by.
    boost::asio::io_context loop_;
};

// A loop that stays awake for a keystroke's echo polls its streams again and again: an armed
// stream hands over what was published at once, not only once its wake-up has gone round the
// loop. (The wake-up here goes to a loop that never runs.)
TEST_F(SessionStreams, AnArmedStreamHandsOverOutputBeforeItsWakeUpArrives) {
    auto& asleep = loop_;
    auto info = start_shell("cat");
    auto stream = open_stream(info);
    ASSERT_TRUE(stream);

    std::vector<rpc::OutputItem> items;
    std::vector<wire::ServerMessage> notices;
    ASSERT_EQ(stream->poll(items, 16, 1 << 20, notices), rpc::OutputStream::Poll::idle);
    int wakes = 0;
    stream->arm(asleep.get_executor(), [&] { ++wakes; });

    claim(info.id, "conn");
    type(info.id, "echo-me");
    std::string seen;
    EXPECT_TRUE(wait_until([&] {
        if (stream->poll(items, 16, 1 << 20, notices) == rpc::OutputStream::Poll::moved)
            for (auto& item : std::exchange(items, {})) seen += item.bytes();
        return seen.find("echo-me") != std::string::npos;
    })) << seen;
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(notices.empty());
    // The stream goes before the loop its wake-up was bound to.
    streams_.close();
}

// A loop awake for an echo takes its streams' wake-ups back: the echo is taken by its polls and
// no wake-up follows it; armed again, the stream wakes the loop for the next output.
TEST_F(SessionStreams, ADisarmedStreamIsTakenFromByPollingAloneAndWakesOnlyOnceArmedAgain) {
    auto& loop = loop_;
    auto info = start_shell("cat");
    auto stream = open_stream(info);
    ASSERT_TRUE(stream);
    std::vector<rpc::OutputItem> items;
    std::vector<wire::ServerMessage> notices;
    std::string seen;
    auto take_until = [&](const std::string& text) { return poll_until(*stream, seen, text); };
    ASSERT_EQ(stream->poll(items, 16, 1 << 20, notices), rpc::OutputStream::Poll::idle);
    int wakes = 0;
    stream->arm(loop.get_executor(), [&] { ++wakes; });
    claim(info.id, "conn");

    stream->disarm();
    type(info.id, "polled");
    EXPECT_TRUE(take_until("polled")) << seen;
    loop.poll();
    EXPECT_EQ(wakes, 0);

    stream->arm(loop.get_executor(), [&] { ++wakes; });
    type(info.id, "woken");
    EXPECT_TRUE(wait_until([&] {
        loop.poll();
        loop.restart();
        return wakes == 1;
    }));
    EXPECT_TRUE(take_until("woken")) << seen;
    streams_.close();
}

// A wake-up can come for output the loop has taken already: the stream then says it has
// nothing, and says it has once more output or its end can be taken.
TEST_F(SessionStreams, AStreamIsReadyOnlyWithOutputNotYetTakenOrItsEnd) {
    auto info = start_shell("cat");
    auto stream = open_stream(info);
    ASSERT_TRUE(stream);
    std::string seen;
    auto take_until = [&](const std::string& text) { return poll_until(*stream, seen, text); };
    claim(info.id, "conn");
    for (const char* text : {"first", "second"}) {
        SCOPED_TRACE(text);
        type(info.id, text);
        EXPECT_TRUE(wait_until([&] { return stream->ready(); }));
        EXPECT_TRUE(take_until(text)) << seen;
        EXPECT_FALSE(stream->ready());
    }
    run(manager_->lifecycle().kill(info.id));
    EXPECT_TRUE(wait_until([&] { return stream->ready(); }));
    streams_.close();
}

}  // namespace
}  // namespace velk::test
