// A follower's stream of a session another node runs, once this node hears that the session
// ended: what the owner relayed goes out, and then the end, which the owner sends behind its last
// frames; when none comes (the owner could not tell), the stream ends on its own after a moment,
// telling the client once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/sessions/relayed_output_stream.hpp"
#include "daemon/sessions/status_line.hpp"
#include "support/test_support.hpp"

namespace velk::test {
namespace {

using sessions::is_session_end_line;

const Uuid kSession = Uuid::parse("00000000-0000-4000-8000-0000000000f0");

struct Polled {
    std::string output;
    int ends = 0;
    bool ended = false;
};

// Polls until the stream ends (or `done` holds), as the connection's loop would.
Polled poll_to_end(rpc::OutputStream& stream, const std::function<bool(const Polled&)>& done = {}) {
    Polled got;
    std::vector<rpc::OutputItem> items;
    std::vector<wire::ServerMessage> notices;
    wait_until(
        [&] {
            const auto r = stream.poll(items, rpc::PollRoom{64, 1 << 20}, notices);
            for (auto& item : std::exchange(items, {})) {
                if (is_session_end_line(item.bytes(), kSession))
                    ++got.ends;
                else
                    got.output += item.bytes();
            }
            got.ended = r == rpc::OutputStream::Poll::ended;
            return got.ended || (done && done(got));
        },
        std::chrono::seconds(20));
    return got;
}

std::shared_ptr<const std::string> frame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

TEST(RelayedStream, WhatTheOwnerRelayedGoesOutThenItsEnd) {
    for (const bool owner_tells : {true, false}) {
        SCOPED_TRACE(owner_tells ? "the owner's end comes" : "no end comes from the owner");
        auto relayed = sessions::relayed_output_stream(kSession, 0, "test");
        auto& stream = *relayed.stream;
        ASSERT_TRUE(relayed.sink(1, frame("first ")));
        ASSERT_TRUE(relayed.sink(2, frame("second")));
        // Heard of apart from the stream (the replicated end may overtake the last frames).
        EXPECT_TRUE(stream.end_of_session());
        const auto before = poll_to_end(stream, [](const Polled& p) { return p.output == "first second"; });
        EXPECT_EQ(before.output, "first second");
        EXPECT_FALSE(before.ended) << "the stream ended before the owner's last frames could come";
        ASSERT_TRUE(relayed.sink(3, frame(" last")));
        if (owner_tells) ASSERT_TRUE(relayed.sink(4, frame(sessions::session_end_line(kSession))));
        const auto after = poll_to_end(stream);
        EXPECT_TRUE(after.ended);
        EXPECT_EQ(after.output, " last");
        EXPECT_EQ(after.ends, 1);
        EXPECT_FALSE(stream.end_of_session()) << "an ended stream took a second end";
    }
}

// A stream that ended by itself (the cluster let its sink go) before the end was heard of leaves
// the telling to whoever hears it.
TEST(RelayedStream, AStreamThatEndedFirstTellsNothing) {
    auto relayed = sessions::relayed_output_stream(kSession, 0, "test");
    auto stream = relayed.stream;
    ASSERT_TRUE(relayed.sink(1, frame("bye")));
    relayed.sink = nullptr;
    const auto got = poll_to_end(*stream);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.output, "bye");
    EXPECT_EQ(got.ends, 0);
    EXPECT_FALSE(stream->end_of_session());
}

}  // namespace
}  // namespace velk::test
