// A connection's stream of a local session, as its loop polls it: woken or polled, shown the
// present once when it falls too far behind, and given what it holds before a session's end.
#include <boost/asio/io_context.hpp>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_streams.hpp"
#include "daemon/sessions/status_line.hpp"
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
            if (stream.poll(items, rpc::PollRoom{16, 1 << 20}, notices) == rpc::OutputStream::Poll::moved)
                for (auto& item : std::exchange(items, {})) seen += item.bytes();
            return seen.find(text) != std::string::npos;
        });
    }
    // What a client got of a stream: its bytes, how many terminal resets, and where the first one
    // came; the end line, when one came (last).
    struct Got {
        std::string bytes;
        int resets = 0;
        std::size_t first_reset = std::string::npos;
        bool end = false;
        bool lagged = false;
    };
    // Polls `stream` with `room` until it ends or `text` is there, as the connection's loop would.
    Got poll_all(rpc::OutputStream& stream, const Uuid& id, const rpc::PollRoom& room, const std::string& text = {}) {
        Got got;
        std::vector<rpc::OutputItem> items;
        std::vector<wire::ServerMessage> notices;
        wait_until([&] {
            const auto polled = stream.poll(items, room, notices);
            for (auto& item : std::exchange(items, {})) {
                const auto bytes = item.bytes();
                EXPECT_FALSE(got.end) << "output after the end";
                if (sessions::is_session_end_line(bytes, id)) {
                    got.end = true;
                    continue;
                }
                if (bytes.find(sessions::kTerminalResetPrefix) != std::string_view::npos) {
                    if (got.resets++ == 0) got.first_reset = got.bytes.size();
                }
                got.bytes += bytes;
            }
            for (const auto& n : std::exchange(notices, {}))
                if (const auto* notice = n.get_if<wire::server_message::ClientNotice>())
                    got.lagged = got.lagged || notice->notice.code == wire::NoticeCode::OutputLagged;
            return polled == rpc::OutputStream::Poll::ended ||
                   (!text.empty() && got.bytes.find(text) != std::string::npos);
        });
        return got;
    }
    std::shared_ptr<sessions::SessionOutput> output_of(const Uuid& id) {
        return manager_->lookups().get_session(id)->output();
    }
    static void publish(sessions::SessionOutput& out, std::size_t bytes, char c = 'z') {
        const std::string chunk(64 * 1024, c);
        for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) out.publish(chunk);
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
    ASSERT_EQ(stream->poll(items, rpc::PollRoom{16, 1 << 20}, notices), rpc::OutputStream::Poll::idle);
    int wakes = 0;
    stream->arm(asleep.get_executor(), [&] { ++wakes; });

    claim(info.id, "conn");
    type(info.id, "echo-me");
    std::string seen;
    EXPECT_TRUE(wait_until([&] {
        if (stream->poll(items, rpc::PollRoom{16, 1 << 20}, notices) == rpc::OutputStream::Poll::moved)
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
    ASSERT_EQ(stream->poll(items, rpc::PollRoom{16, 1 << 20}, notices), rpc::OutputStream::Poll::idle);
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

// A viewer that fell past all that is kept for it, and past the ring, is told and shown the present
// once: one terminal reset and the newest screenful, never the old backlog after a reset. The
// reset goes in front of the program's output, never of the daemon's own lines.
TEST_F(SessionStreams, AViewerPastWhatIsKeptForItIsShownThePresentOnce) {
    auto info = start_shell("cat");
    auto stream = open_stream(info);
    ASSERT_TRUE(stream);
    auto out = output_of(info.id);
    publish(*out, 2 * (sessions::kOutputBroadcastMaxBytes + sessions::kOutputViewerSlackBytes));
    const std::string marker = sessions::format_resize_marker(100, 30);
    out->publish_control(marker);
    out->publish("present-42");
    const Got got = poll_all(*stream, info.id, rpc::PollRoom{256, 1 << 20}, "present-42");
    EXPECT_TRUE(got.lagged);
    EXPECT_EQ(got.resets, 1);
    ASSERT_NE(got.first_reset, std::string::npos);
    // The newest screenful: the last bytes of the flood, from a line's start where there is one, the
    // marker as it was, and the last output.
    EXPECT_LE(got.bytes.size() - got.first_reset,
              sessions::kTerminalResetPrefix.size() + sessions::kPresentScreenBytes + marker.size())
        << "the backlog followed the reset";
    EXPECT_GE(got.bytes.size() - got.first_reset, sessions::kPresentScreenBytes / 2) << "less than a screenful";
    EXPECT_TRUE(got.bytes.ends_with(marker + "present-42"));
    streams_.close();
}

// A link that carries less than the viewer's backlog in a moment: the viewer is shown the present
// (its link then stays that close to what the session shows), and not again within a second. A
// viewer whose link keeps up, or whose rate is not known, gets every byte.
TEST_F(SessionStreams, ABacklogTheLinkCannotCarryInAMomentIsLetGoForThePresent) {
    auto info = start_shell("cat");
    constexpr std::size_t kBacklog = 8u << 20;
    for (const std::optional<double> rate :
         {std::optional<double>(200e3), std::optional<double>(1e9), std::optional<double>()}) {
        SCOPED_TRACE(rate ? std::to_string(*rate) + " bytes a second" : std::string("rate unknown"));
        auto stream = open_stream(info);
        auto out = output_of(info.id);
        publish(*out, kBacklog);
        out->publish("now-1");
        const rpc::PollRoom room{256, 1 << 20, rate};
        const Got first = poll_all(*stream, info.id, room, "now-1");
        const bool slow = rate && *rate < 1e6;
        EXPECT_EQ(first.resets, slow ? 1 : 0);
        EXPECT_EQ(first.lagged, slow);
        EXPECT_TRUE(first.bytes.ends_with("now-1"));
        if (slow)
            EXPECT_LE(first.bytes.size(), sessions::kPresentScreenBytes + sessions::kTerminalResetPrefix.size());
        else
            EXPECT_EQ(first.bytes.size(), kBacklog + 5);
        // Within a second of the present, what follows goes out as it is.
        publish(*out, kBacklog);
        out->publish("now-2");
        const Got second = poll_all(*stream, info.id, room, "now-2");
        if (slow) EXPECT_EQ(second.resets, 0);
        streams_.remove_stream(info.id);
    }
    streams_.close();
}

// The session's end heard of while its stream holds output: everything it holds goes out, then the
// end line, and the stream ends; so also when the session was killed and is gone from the table.
TEST_F(SessionStreams, AnEndedSessionsStreamGivesAllItHoldsAndThenTheEnd) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "still in the table");
        auto info = start_shell("cat");
        auto stream = open_stream(info);
        auto out = output_of(info.id);
        publish(*out, 4u << 20);
        out->publish("last-line");
        out.reset();
        if (killed) run(manager_->lifecycle().kill(info.id));
        EXPECT_EQ(streams_.session_ended(info.id), rpc::ConnectionSessionState::Ended::by_stream);
        const Got got = poll_all(*stream, info.id, rpc::PollRoom{16, 1 << 20});
        EXPECT_TRUE(got.end);
        EXPECT_EQ(got.resets, 0);
        EXPECT_EQ(got.bytes.size(), (4u << 20) + 9);
        EXPECT_TRUE(got.bytes.ends_with("last-line"));
        // The end line tells the client: the connection's delivery then lets the stream go.
        EXPECT_TRUE(streams_.end_stream(info.id));
        EXPECT_FALSE(streams_.has_stream(info.id));
    }
    streams_.close();
}

}  // namespace
}  // namespace velk::test
