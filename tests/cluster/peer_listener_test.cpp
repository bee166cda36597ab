// A stopped peer listener has let go of its port once the stop returns: a daemon that restarts
// starts its replacement right after, and the replacement binds the same port.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "daemon/cluster/transport/peer_socket.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(PeerListener, StoppedWhileItsThreadIsBusyItsPortIsFreeOnceTheStopReturns) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    auto listener = start_peer_listener(
        context.get_executor(), "127.0.0.1", 0, [](std::shared_ptr<PeerSocket>) -> asio::awaitable<void> { co_return; },
        make_peer_tls(std::nullopt, std::nullopt));
    const auto port = peer_listener_port(*listener);

    // The listener's thread is in the middle of other work when the stop comes.
    std::promise<void> busy;
    asio::post(context, [&busy] {
        busy.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    busy.get_future().wait();
    stop_peer_listener(listener);

    // The replacement binds as the daemon does.
    tcp::acceptor replacement(context);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    replacement.open(at.protocol());
    replacement.set_option(tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    replacement.bind(at, ec);
    EXPECT_FALSE(ec) << ec.message();

    work.reset();
    context.stop();
    runner.join();
}

}  // namespace
}  // namespace velk::cluster
