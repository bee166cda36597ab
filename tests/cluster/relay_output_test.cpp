// What a peer's subscriber is sent of a session of this node: chunks already waiting merged into
// frames of up to 256 KiB, control lines alone, a resume point the ring no longer holds told
// as a resync instead of skipped, and the session's end last, once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "daemon/cluster/remote_output_stream.hpp"
#include "daemon/sessions/status_line.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;

const Uuid kSession = Uuid::parse("00000000-0000-4000-8000-00000000e0d0");

struct Sent {
    std::uint64_t seq = 0;
    std::size_t size = 0;
    char first = 0;
    bool resync = false;
    bool end = false;  // the line that tells the session ended
    bool operator==(const Sent&) const = default;
};

// What a stream of a fresh session output sends of what `publish` put there (after `from_seq`).
std::vector<Sent> relayed(const std::function<void(sessions::SessionOutput&)>& publish,
                          std::optional<std::uint64_t> from_seq = std::nullopt) {
    auto output = std::make_shared<sessions::SessionOutput>();
    auto rx = output->subscribe();
    publish(*output);
    std::vector<Sent> sent;
    OutputRelay relay;
    relay.chunk = [&sent](std::uint64_t seq, std::string data) -> asio::awaitable<bool> {
        sent.push_back(
            {seq, data.size(), data.empty() ? '\0' : data[0], false, sessions::is_session_end_line(data, kSession)});
        co_return true;
    };
    relay.resync = [&sent](std::uint64_t last_seq) -> asio::awaitable<bool> {
        sent.push_back({last_seq, 0, '\0', true});
        co_return true;
    };
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, relay_output(kSession, output, std::move(rx), from_seq, std::move(relay)),
                   [&](std::exception_ptr) { done = true; });
    // Everything published is relayed while the session lives; its end then ends the stream.
    io.poll();
    EXPECT_FALSE(done);
    output.reset();
    io.run();
    EXPECT_TRUE(done);
    // The end goes last, once, numbered after everything before it.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.end; }), 1);
    if (sent.empty() || !sent.back().end) {
        ADD_FAILURE() << "the stream did not end with the session's end";
        return sent;
    }
    const auto end = sent.back();
    sent.pop_back();
    if (!sent.empty() && !sent.back().end) EXPECT_GT(end.seq, sent.back().seq);
    return sent;
}

void publish_all(sessions::SessionOutput& out, std::size_t count, std::size_t size, char c) {
    std::vector<std::string> texts(count, std::string(size, c));
    out.publish_batch(texts);
}

TEST(RelayOutput, WaitingChunksAreMergedUpToTheLimitAndControlLinesGoAlone) {
    const auto sent = relayed([](sessions::SessionOutput& out) {
        publish_all(out, 10, 100, 'a');
        out.publish_control(sessions::format_resize_marker(80, 24));
        publish_all(out, 3, 100, 'b');
    });
    EXPECT_EQ(sent, (std::vector<Sent>{{10, 1000, 'a'}, {11, 21, '_'}, {14, 300, 'b'}}));

    // A frame grows past the limit by its last chunk only; a single large chunk goes unsplit.
    const auto large = relayed([](sessions::SessionOutput& out) {
        publish_all(out, 2, 200'000, 'x');
        publish_all(out, 1, 100, 'y');
        publish_all(out, 1, 300'000, 'z');
        publish_all(out, 1, 100, 'w');
    });
    EXPECT_EQ(large, (std::vector<Sent>{{2, 400'000, 'x'}, {4, 300'100, 'y'}, {5, 100, 'w'}}));
}

TEST(RelayOutput, AResumePointTheRingNoLongerHoldsIsToldAsAResync) {
    // The ring keeps the newest 8192 chunks: resuming after chunk 1 of 9000 leaves a hole.
    auto flood = [](sessions::SessionOutput& out) { publish_all(out, 9000, 10, 'q'); };
    EXPECT_EQ(relayed(flood, 1), (std::vector<Sent>{{9000, 0, '\0', true}}));
    // Resuming from the oldest chunk the ring holds, or from the newest, loses nothing.
    const auto from_oldest = relayed(flood, 9000 - 8192);
    ASSERT_FALSE(from_oldest.empty());
    EXPECT_FALSE(from_oldest.front().resync);
    std::size_t bytes = 0;
    for (const auto& s : from_oldest) bytes += s.size;
    EXPECT_EQ(bytes, 8192u * 10);
    EXPECT_EQ(from_oldest.back().seq, 9000u);
    EXPECT_TRUE(relayed(flood, 9000).empty());
}

// A session that ended by itself said so in its output: that line is its end, not sent again.
TEST(RelayOutput, ASessionThatToldItsEndIsNotToldEndedTwice) {
    const auto sent = relayed([](sessions::SessionOutput& out) {
        publish_all(out, 2, 100, 'a');
        out.publish_control(sessions::session_end_line(kSession));
    });
    EXPECT_EQ(sent, (std::vector<Sent>{{2, 200, 'a'}}));
}

}  // namespace
}  // namespace velk::cluster
