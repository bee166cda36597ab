// The HTTP server's graceful stop and upgrade hand-over, against real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "daemon/net/http_server.hpp"
#include "daemon/net/listener.hpp"
#include "daemon/net/router.hpp"
#include "daemon/net/upgrade_stream.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

namespace velk::net {
namespace {

namespace asio = boost::asio;

// Each test fills a router, calls start once and then acts as the client from its own thread,
// while two threads run the server's loop. The end of serve() reaches the test through the future
// `served`.
class ServerFixture : public ::testing::Test {
protected:
    void start(std::shared_ptr<net::Router> router, const std::function<void(net::HttpServer&)>& configure = {}) {
        // Port 0 lets the kernel choose a free port. It is read back here because the acceptor is
        // moved into serve() below.
        auto acceptor = bind_once(ctx.get_executor(), parse_listen_addr("127.0.0.1:0"));
        port = acceptor.local_endpoint().port();
        server = std::make_shared<net::HttpServer>(ctx.get_executor(), router, nullptr);
        // Runs before serve() is spawned and before a thread runs the loop, so the settings are in
        // place for the first connection.
        if (configure) configure(*server);
        served = asio::co_spawn(ctx, server->serve(std::move(acceptor)), asio::use_future);
        // The threads start after the spawn because run() returns at once on a context without
        // work.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    }
    // Stopping the context ends run() even with operations still pending, such as an hour-long
    // timer. The join must come before the members are destroyed, since the threads use them.
    void TearDown() override {
        ctx.stop();
        for (auto& t : threads) t.join();
    }
    // Returns as soon as serve() has ended, so a long wait costs time only on failure. False says
    // just that it was still running when `wait` ran out.
    bool serve_returned(std::chrono::milliseconds wait) { return served.wait_for(wait) == std::future_status::ready; }

    // Declared first and so destroyed last, after the server and the future that depend on it.
    asio::io_context ctx;
    std::shared_ptr<net::HttpServer> server;
    std::future<void> served;
    std::vector<std::thread> threads;
    int port = 0;
};

TEST_F(ServerFixture, StopWaitsForTheRequestInProgressWithoutLimit) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto router = std::make_shared<net::Router>();
    router->get("/slow", [&, released](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
        // A promise can be set only once, so the test may request this route a single time.
        entered.set_value();
        // Blocking here is fine for the test: the server has a second thread.
        released.wait();
        co_return net::HttpResponse::text(200, "finished");
    });
    start(router);
    // http_get blocks until the answer, which comes only after the release below, so it needs a
    // thread of its own.
    auto reply = std::async(std::launch::async, [&] { return test::http_get(port, "/slow"); });
    // Without this wait the stop could come before the request reached its handler, and nothing
    // would be in progress.
    entered.get_future().wait();
    server->shutdown(std::nullopt);
    EXPECT_FALSE(serve_returned(std::chrono::milliseconds(200)));
    release.set_value();
    EXPECT_EQ(reply.get().body, "finished");
    EXPECT_TRUE(serve_returned(std::chrono::seconds(30)));
    EXPECT_EQ(server->open_connections(), 0u);
}

TEST_F(ServerFixture, GracePeriodCutsOffConnectionsStillOpen) {
    std::promise<void> entered;
    auto router = std::make_shared<net::Router>();
    router->get("/stuck", [&](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
        entered.set_value();
        // An hour is far beyond both the 100 ms grace period and the 30 s wait, so the handler
        // cannot end the request by finishing.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        co_return net::HttpResponse::empty(200);
    });
    start(router);
    auto reply = std::async(std::launch::async, [&] {
        // A connection dropped without an answer makes http_get throw. That becomes -1, which no
        // HTTP status can equal.
        try {
            return test::http_get(port, "/stuck").status;
        } catch (const std::exception&) {
            return -1;
        }
    });
    entered.get_future().wait();
    server->shutdown(std::chrono::milliseconds(100));
    EXPECT_TRUE(serve_returned(std::chrono::seconds(30)));
    EXPECT_EQ(reply.get(), -1);  // the connection was dropped, no answer
}

TEST_F(ServerFixture, IdleKeepAliveConnectionsDoNotHoldUpTheStop) {
    auto router = std::make_shared<net::Router>();
    router->get("/x", [](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
        co_return net::HttpResponse::text(200, "x");
    });
    start(router);
    asio::io_context client_ctx;
    asio::ip::tcp::socket sock(client_ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string req = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";  // keep-alive
    asio::write(sock, asio::buffer(req));
    char buf[512];
    // Reading the answer before the stop leaves the connection idle. The client keeps its socket
    // open, so serve() cannot owe its return to a client that hung up.
    auto n = sock.read_some(asio::buffer(buf));
    EXPECT_NE(std::string(buf, n).find("200 OK"), std::string::npos);
    server->shutdown(std::nullopt);
    EXPECT_TRUE(serve_returned(std::chrono::seconds(30)));
}

// Connections count against the caps on unauthenticated ones in the order they came: silent ones
// older than a client, but started on a loop that runs late, shed one another, not the client.
TEST_F(ServerFixture, AClientIsNotShedForOlderConnectionsThatStartLate) {
    using namespace std::chrono_literals;
    auto router = std::make_shared<net::Router>();
    router->get("/x", [](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
        co_return net::HttpResponse::text(200, "x");
    });
    asio::io_context late;  // the loop of the first three connections, run once the client is served
    // Atomic because the loop's threads count the picks while the test's thread polls the number.
    std::atomic<int> picked{0};
    start(router, [&](net::HttpServer& s) {
        // The cap of 2 is what the test exceeds: three silent connections and the client make four
        // from one address. 100 stays well above that.
        s.set_pre_auth_limits(2, 100);
        s.set_connection_executors(
            [&]() -> asio::any_io_executor { return ++picked <= 3 ? late.get_executor() : ctx.get_executor(); });
    });
    const std::vector<int> older = test::open_silent_connections(port, 3);
    // A connection's loop is picked once it is accepted: the third pick follows the third accept.
    ASSERT_TRUE(test::wait_until([&] { return picked >= 3; }, 30s));

    asio::io_context client_ctx;
    asio::ip::tcp::socket client(client_ctx);
    client.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    // Errors go into `ec`, so a closed connection gives an empty string and fails the check
    // instead of throwing.
    auto ask = [&] {
        const std::string req = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";  // keep-alive
        boost::system::error_code ec;
        asio::write(client, asio::buffer(req), ec);
        char buf[512];
        const auto n = ec ? 0 : client.read_some(asio::buffer(buf), ec);
        return std::string(buf, n);
    };
    // The client is served while `late` has not run at all, so the older connections start after
    // it.
    ASSERT_NE(ask().find("200 OK"), std::string::npos);
    std::thread late_thread([&] { late.run(); });
    // recv gives 0 once the peer has closed. On an open, silent connection MSG_DONTWAIT makes it
    // return -1 instead of blocking.
    const auto ended = [](int fd) {
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    };
    // Two may wait per address: the two oldest went as the third and the client came.
    EXPECT_TRUE(test::wait_until([&] { return ended(older[0]) && ended(older[1]); }, 30s));
    EXPECT_NE(ask().find("200 OK"), std::string::npos) << "the client was shed";
    // The late loop's connections end before it does.
    for (int fd : older) ::close(fd);
    client.close();
    EXPECT_TRUE(test::wait_until([&] { return server->open_connections() == 0; }, 30s));
    late.stop();
    late_thread.join();
}

TEST_F(ServerFixture, UpgradeRouteMayRefuseOrTakeTheConnection) {
    auto router = std::make_shared<net::Router>();
    router->upgrade(
        "/refuse",
        [](net::HttpRequest, Lasting<std::unique_ptr<net::UpgradeStream>>)
            -> asio::awaitable<std::optional<net::HttpResponse>> { co_return net::HttpResponse::empty(503); });
    router->upgrade(
        "/take",
        [](net::HttpRequest r,
           Lasting<std::unique_ptr<net::UpgradeStream>> stream) -> asio::awaitable<std::optional<net::HttpResponse>> {
            // Moving the pointer out takes ownership, so the stream lives until this coroutine
            // ends.
            auto owned = std::move(*stream);
            auto& s = std::get<net::PlainStream>(owned->stream);
            std::string raw = "HTTP/1.1 101 Switching Protocols\r\n\r\ntaken " + r.path;
            co_await asio::async_write(s, asio::buffer(raw), asio::use_awaitable);
            // The raw answer carries no Content-Length, so the end of the stream is what ends the
            // body "taken /take" for the client.
            s.socket().shutdown(asio::ip::tcp::socket::shutdown_both);
            co_return std::nullopt;
        });
    start(router);
    auto refused = test::http_get(port, "/refuse");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
    auto taken = test::http_get(port, "/take");
    EXPECT_EQ(taken.status, 101);
    EXPECT_EQ(taken.body, "taken /take");
    EXPECT_EQ(test::http_request(port, "POST", "/take").status, 405);
    // A taken connection is no longer the server's: the stop does not wait for it.
    server->shutdown(std::nullopt);
    EXPECT_TRUE(serve_returned(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velk::net
