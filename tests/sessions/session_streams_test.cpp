// A connection's stream of a local session, as its loop polls it.
#include <boost/asio/io_context.hpp>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/sessions/session_streams.hpp"
#include "session_fixture.hpp"

namespace velk::test {
namespace {

class SessionStreams : public SessionFixture {};

// A loop that stays awake for a keystroke's echo polls its streams again and again: an armed
// stream hands over what was published at once, not only once its wake-up has gone round the
// loop. (The wake-up here goes to a loop that never runs.)
TEST_F(SessionStreams, AnArmedStreamHandsOverOutputBeforeItsWakeUpArrives) {
    boost::asio::io_context asleep;
    auto info = start_shell("cat");
    rpc::ConnectionSessionState streams(std::make_shared<std::atomic<std::uint64_t>>(0));
    sessions::spawn_output_task(manager_, info.id, manager_->subscribe_output(info.id), 0, sessions::StreamSinks{},
                                streams);
    auto stream = streams.output_forwarders.at(info.id).stream;
    ASSERT_TRUE(stream);

    std::vector<rpc::OutputItem> items;
    std::vector<wire::ServerMessage> notices;
    ASSERT_EQ(stream->poll(items, 16, notices), rpc::OutputStream::Poll::idle);
    int wakes = 0;
    stream->arm(asleep.get_executor(), [&] { ++wakes; });

    claim(info.id, "conn");
    type(info.id, "echo-me");
    std::string seen;
    EXPECT_TRUE(wait_until([&] {
        if (stream->poll(items, 16, notices) == rpc::OutputStream::Poll::moved)
            for (auto& item : std::exchange(items, {})) seen += item.bytes();
        return seen.find("echo-me") != std::string::npos;
    })) << seen;
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(notices.empty());
    // The stream goes before the loop its wake-up was bound to.
    streams.output_forwarders.clear();
}

}  // namespace
}  // namespace velk::test
