// What a failed dial tells of the member it was for: a port nothing listens on any more (its
// process ended) refuses the dial, and the requests waiting on that member need wait no longer;
// a port whose process is frozen still listens (the kernel takes the connection), and its dial
// fails without saying so.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "daemon/cluster/transport/peer_socket.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class Failure { none, not_listening, other };

// How a dial of `addr` fails.
Failure dial_failure(asio::io_context& io, const std::string& addr, const PeerTls& tls) {
    Failure failure = Failure::none;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await dial_peer(io.get_executor(), addr, tls, std::chrono::seconds(1));
            } catch (const PeerNotListening&) {
                failure = Failure::not_listening;
            } catch (const std::exception&) {
                failure = Failure::other;
            }
            done = true;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.restart();
    while (!done && io.run_one_for(30s) > 0) {
    }
    EXPECT_TRUE(done) << "the dial of " << addr << " never ended";
    return failure;
}

TEST(PeerDialFailure, OnlyAPortNothingListensOnAnyMoreSaysItsMemberIsGone) {
    asio::io_context io;
    auto tls = make_peer_tls(std::nullopt, std::nullopt);
    auto listener = start_peer_listener(
        io.get_executor(), "127.0.0.1", 0, [](std::shared_ptr<PeerSocket>) -> asio::awaitable<void> { co_return; },
        tls);
    const std::string ended = "127.0.0.1:" + std::to_string(peer_listener_port(*listener));
    stop_peer_listener(std::move(listener));
    EXPECT_EQ(dial_failure(io, ended, *tls), Failure::not_listening);

    // Listening, never accepting, never answering: a frozen process's port.
    asio::ip::tcp::acceptor frozen(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string asleep = "127.0.0.1:" + std::to_string(frozen.local_endpoint().port());
    EXPECT_EQ(dial_failure(io, asleep, *tls), Failure::other);
}

}  // namespace
}  // namespace velk::cluster
