// A peer connection closed while its write waits for room: the far end, busy, reads nothing yet.
// The write goes on until the far end has taken it, and this end reads on meanwhile: what the far
// end sent after the close (the requests it had not yet learnt were cut) is read here, and the far
// end gets the whole frame, then the connection's end. Shut under the write, the stream failed
// and this end's reads ended at once, with the far end's requests unread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/cluster_link.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kRequest = "a request sent before the far end learnt of the close";

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(PeerClose, AConnectionClosedUnderAWriteReadsOnWhatTheFarEndSendsAndFinishesTheWrite) {
    asio::io_context io;
    auto tls = make_peer_tls(std::nullopt, std::nullopt);
    std::shared_ptr<PeerSocket> far;  // the accepted end
    auto listener = start_peer_listener(
        io.get_executor(), "127.0.0.1", 0,
        [&](std::shared_ptr<PeerSocket> s) -> asio::awaitable<void> {
            auto hello = co_await s->read();
            s->set_read_limit(kPeerMessageLimit);
            far = std::move(s);
        },
        tls);
    // Far more than the two ends' buffers hold.
    const std::string block(32u << 20, 'x');
    std::optional<std::string> near_read;  // what this end read after its close
    bool near_ended = false, write_began = false, write_done = false;
    std::string write_error;
    std::optional<std::size_t> far_got;  // the size of the frame the far end read
    bool far_ended = false, finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const std::string addr = "127.0.0.1:" + std::to_string(peer_listener_port(*listener));
            auto near = co_await dial_peer(io.get_executor(), addr, *tls);
            near->set_read_limit(kPeerMessageLimit);
            PeerFrame hello{false, "hello"};
            co_await near->write(std::move(hello));
            while (!far) co_await yield();
            asio::co_spawn(
                io,
                [&, near]() -> asio::awaitable<void> {
                    write_began = true;
                    try {
                        PeerFrame frame{false, block};
                        co_await near->write(std::move(frame));
                        write_done = true;
                    } catch (const std::exception& e) {
                        write_error = e.what();
                    }
                },
                asio::detached);
            // The write has begun and waits for room (one thread: it runs until it waits).
            while (!write_began) co_await yield();
            near->close();
            // The far end had a request on its way, then reads what comes to the connection's end.
            PeerFrame request{false, kRequest};
            co_await far->write(std::move(request));
            try {
                for (;;) {
                    auto frame = co_await far->read();
                    if (!frame) break;
                    far_got = frame->data.size();
                }
            } catch (const std::exception&) {
            }
            far_ended = true;
            far->close();
            try {
                for (;;) {
                    auto frame = co_await near->read();
                    if (!frame) break;
                    near_read = frame->data;
                }
            } catch (const std::exception&) {
            }
            near_ended = true;
            stop_peer_listener(listener);
            finished = true;
        },
        asio::detached);
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !finished && std::chrono::steady_clock::now() < until;)
        io.run_for(100ms);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(far_ended && near_ended);
    EXPECT_TRUE(write_done) << write_error;
    EXPECT_EQ(far_got, block.size());
    EXPECT_EQ(near_read, std::optional<std::string>(kRequest));
}

}  // namespace
}  // namespace velk::cluster
