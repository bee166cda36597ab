// Listen address parsing and the bind retry loop on a real loopback port.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/net/listener.hpp"
#include "util/error.hpp"

namespace velk::net {
namespace {

namespace asio = boost::asio;

// Binds and reports the bound port (acceptors are not default-constructible futures).
asio::awaitable<unsigned short> bind_port(asio::ip::tcp::endpoint addr, std::string text, BindRetry retry) {
    // The caller's text never decides where to bind: later tests pass "x" and still get the port
    // in addr, so it matters only for the error message.
    auto acceptor = co_await bind_with_retries(addr, text, retry);
    enable_listener_keepalive(acceptor);
    // The acceptor is a local of this coroutine, so the port is released again once its number has
    // been returned.
    co_return acceptor.local_endpoint().port();
}

TEST(ListenAddr, ParsesIpLiteralsOnly) {
    EXPECT_EQ(listen_addr("0.0.0.0", 9178), "0.0.0.0:9178");
    EXPECT_EQ(parse_listen_addr("0.0.0.0:9178").port(), 9178);
    EXPECT_TRUE(parse_listen_addr("[::]:9178").address().is_v6());
    EXPECT_EQ(parse_listen_addr("127.0.0.1:0").port(), 0);
    // Each entry breaks one part of the syntax: 65536 is one past the 16-bit maximum, "localhost"
    // would need a name lookup, and ":::9178" lacks the brackets an IPv6 address needs before its
    // port.
    for (std::string bad : {":::9178", "localhost:9178", ":9178", "1.2.3:80", "127.0.0.1:65536",
                            "127.0.0.1:", "127.0.0.1", "[::1]9178", "127.0.0.1:+80"}) {
        try {
            parse_listen_addr(bad);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining inputs are still tried.
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "invalid listen address") << bad;
            EXPECT_EQ(std::string(e.what()), "invalid listen address: invalid socket address syntax");
        }
    }
}

TEST(BindRetries, GivesUpAfterTheRetriesWhilePortStaysHeld) {
    asio::io_context ctx;
    // Port 0 lets the system choose a free port. The holder lives until the test ends, so each
    // attempt meets a port in use.
    auto holder = bind_once(ctx.get_executor(), parse_listen_addr("127.0.0.1:0"));
    auto addr = holder.local_endpoint();
    std::string text = "127.0.0.1:" + std::to_string(addr.port());
    // Nothing runs before ctx.run(); an exception in the coroutine is stored in the future and
    // rethrown by get().
    auto fut = asio::co_spawn(ctx, bind_port(addr, text, {2, std::chrono::milliseconds(1)}), asio::use_future);
    ctx.run();
    try {
        fut.get();
        FAIL();
    } catch (const Error& e) {
        // rfind with position 0 is a prefix test, so more text may follow the system's message.
        EXPECT_EQ(std::string(e.what()).rfind("failed to bind " + text + " after 2 retries: Address already in use", 0),
                  0u)
            << e.what();
    }
}

TEST(BindRetries, BindsOnceThePortIsFreed) {
    asio::io_context ctx;
    // Held by pointer so that the timer handler can close the acceptor by destroying it while the
    // context runs.
    auto holder =
        std::make_unique<asio::ip::tcp::acceptor>(bind_once(ctx.get_executor(), parse_listen_addr("127.0.0.1:0")));
    auto addr = holder->local_endpoint();
    auto fut = asio::co_spawn(ctx, bind_port(addr, "x", {10, std::chrono::milliseconds(20)}), asio::use_future);
    // At 30 ms the first attempt has already found the port held, while ten retries with 20 ms
    // pauses leave ample time to bind afterwards.
    asio::steady_timer release(ctx, std::chrono::milliseconds(30));
    release.async_wait([&](auto) { holder.reset(); });
    ctx.run();
    EXPECT_EQ(fut.get(), addr.port());
}

TEST(BindRetries, OtherErrorsAreNotRetried) {
    asio::io_context ctx;
    // 192.0.2.1 (TEST-NET-1) is not a local address: EADDRNOTAVAIL at once.
    auto fut = asio::co_spawn(ctx, bind_port(parse_listen_addr("192.0.2.1:9"), "x", {10, std::chrono::hours(1)}),
                              asio::use_future);
    // With a pause of one hour, a wrongly retried error would keep run() from returning.
    ctx.run();
    EXPECT_THROW(fut.get(), Error);
}

}  // namespace
}  // namespace velk::net
