// The outbound HTTP client against real loopback servers (our own HTTP server, plain and TLS).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <set>
#include <thread>

#include "daemon/net/http_server.hpp"
#include "daemon/net/listener.hpp"
#include "daemon/net/router.hpp"
#include "support/tls_cert.hpp"
#include "util/error.hpp"
#include "util/http.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using net::HttpRequest;
using net::HttpResponse;

// A loopback server on its own thread.
class LoopbackServer {
public:
    // Starts serving before it returns, so a test can send requests at once. Without an identity
    // the server speaks plain HTTP.
    explicit LoopbackServer(std::shared_ptr<net::TlsIdentity> tls = nullptr) {
        auto router = std::make_shared<net::Router>();
        // Echoes the two headers the tests care about, with a dash for one that was not sent.
        router->get("/hello", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
            co_return HttpResponse::text(200, "hello " + std::string(r.header("x-test").value_or("-")) + " " +
                                                  std::string(r.header("accept").value_or("-")));
        });
        // The client's own port: one port for several requests is one connection kept alive.
        router->get("/port", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
            co_return HttpResponse::text(200, std::to_string(r.peer.port()));
        });
        // The path chooses the status, so the same 1 MiB body can arrive as a success or as an
        // error.
        router->get("/big/{status}", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
            co_return HttpResponse::text(std::stoi(r.params.at("status")), std::string(1u << 20, 'b'));
        });
        // Counts down by redirects: /hop/2 leads to /hop/1, then to /hop/0, which answers 200.
        // Landing from /hop/n therefore takes n redirects.
        router->get("/hop/{n}", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
            int n = std::stoi(r.params.at("n"));
            if (n == 0) co_return HttpResponse::text(200, "landed");
            // The location is a bare path, so the client has to resolve it against the URL it came
            // from.
            co_return HttpResponse::empty(302).with_header("location", "/hop/" + std::to_string(n - 1));
        });
        // Port 0 lets the system pick a free port, so two servers can live side by side in one
        // test.
        auto acceptor = net::bind_once(ctx_.get_executor(), net::parse_listen_addr("127.0.0.1:0"));
        // The port has to be read here, before the acceptor is moved into serve.
        port_ = acceptor.local_endpoint().port();
        server_ = std::make_shared<net::HttpServer>(ctx_.get_executor(), router, std::move(tls));
        asio::co_spawn(ctx_, server_->serve(std::move(acceptor)), asio::detached);
        // The thread starts last: the serve coroutine is already queued, so run has work and does
        // not return at once, and port_ is no longer written.
        thread_ = std::thread([this] { ctx_.run(); });
    }
    // The order matters. The server is told to shut down with no grace period, stop makes run
    // return even if work is left, and join waits for that. Destroying thread_ while still
    // joinable would terminate the process.
    ~LoopbackServer() {
        server_->shutdown(std::chrono::milliseconds(0));
        ctx_.stop();
        thread_.join();
    }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Declared first and so destroyed last, after the server that was given its executor.
    asio::io_context ctx_;
    std::shared_ptr<net::HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
};

TEST(HttpClient, CarriesTheBuiltInRoots) { EXPECT_GT(http::trust_anchor_count(), 100u); }

TEST(HttpClient, SendsDefaultHeadersAndReadsTheAnswer) {
    LoopbackServer server;
    auto client = http::build_http_client().timeout(std::chrono::seconds(30)).default_header("X-Test", "yes").build();
    auto r = client.get(server.url("http", "/hello"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello yes */*");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // An error status is returned as an ordinary response, not thrown.
    EXPECT_EQ(client.get(server.url("http", "/missing")).status, 404);
}

TEST(HttpClient, OriginHeadersGoToTheirOriginOnly) {
    LoopbackServer server, other;
    // The header is registered with a full URL, but its path does not count: a request for /hello
    // carries it although /any/where was named.
    auto client = http::build_http_client()
                      .timeout(std::chrono::seconds(30))
                      .origin_header(server.url("http", "/any/where"), "X-Test", "secret")
                      .build();
    EXPECT_EQ(client.get(server.url("http", "/hello")).body, "hello secret */*");
    // Another port of the same host is another origin.
    EXPECT_EQ(client.get(other.url("http", "/hello")).body, "hello - */*");

    // An origin is the scheme and host in lower case plus a port that is always written out, 443
    // for https and 80 for http when the URL has none. Path, query and fragment are dropped, IPv6
    // brackets stay, and text that is no URL has no origin.
    struct Case {
        const char* url;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://Dl.Example/m.json", "https://dl.example:443"},
        {"http://127.0.0.1/x", "http://127.0.0.1:80"},
        {"HTTP://127.0.0.1:8080/x?y#z", "http://127.0.0.1:8080"},
        {"http://[::1]:9/m", "http://[::1]:9"},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::url_origin(c.url), c.origin) << c.url;
}

TEST(HttpClient, FollowsUpToTenRedirects) {
    LoopbackServer server;
    std::vector<std::string> hops;
    // The hook notes the last path segment of both ends of a hop, such as /10>/9. It holds hops by
    // reference, so hops must outlive the clients built from it.
    auto checked = http::build_http_client()
                       .timeout(std::chrono::seconds(30))
                       .check_redirects([&](const std::string& from, const std::string& to) {
                           hops.push_back(from.substr(from.rfind('/')) + ">" + to.substr(to.rfind('/')));
                       });
    // The limit must be the same with and without a hook.
    for (auto client : {http::build_http_client().timeout(std::chrono::seconds(30)).build(), checked.build()}) {
        EXPECT_EQ(client.get(server.url("http", "/hop/10")).body, "landed");
        // Landing from /hop/11 would take an eleventh redirect.
        EXPECT_THROW(client.get(server.url("http", "/hop/11")), Error);
    }
    // Only the client with the hook records hops: ten from /hop/10, then ten from /hop/11, from
    // /11>/10 to /2>/1. The redirect over the limit, /1>/0, never reaches the hook, which is why
    // the last entry is /2>/1.
    ASSERT_EQ(hops.size(), 20u);
    EXPECT_EQ(hops.front(), "/10>/9");
    EXPECT_EQ(hops[9], "/1>/0");
    EXPECT_EQ(hops.back(), "/2>/1");
    // A check that refuses a hop ends the request there.
    auto refusing = http::build_http_client()
                        .check_redirects([](const std::string&, const std::string& to) {
                            // The first hop, from /hop/2 to /hop/1, passes; the second is refused
                            // by throwing, and the thrown text must show up in the error the
                            // caller gets.
                            if (to.ends_with("/hop/0")) throw Error("not there");
                        })
                        .build();
    try {
        refusing.get(server.url("http", "/hop/2"));
        ADD_FAILURE() << "the refused hop was followed";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("not there"), std::string::npos) << e.what();
    }
}

TEST(HttpClient, RequestsInARowShareOneConnection) {
    LoopbackServer server;
    auto client = http::build_http_client().build();
    std::set<std::string> ports;
    for (int i = 0; i < 20; ++i) ports.insert(client.get(server.url("http", "/port")).body);
    // The set keeps distinct client ports, so one entry means twenty requests over one connection.
    EXPECT_EQ(ports.size(), 1u);
    // Copies share the kept connections; requests at the same time take one each, and every one
    // of them is kept for later requests.
    auto copy = client;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // The request runs outside the lock, so the threads can really overlap; the mutex
                // guards only the shared set.
                auto port = copy.get(server.url("http", "/port")).body;
                std::lock_guard lock(mutex);
                ports.insert(port);
            }
        });
    }
    // After the joins the set can be read without the lock.
    for (auto& t : threads) t.join();
    // The port from the first loop is still in the set. Four threads need four connections at
    // most, so the bound holds only if one of them reuses the first connection. Fewer is fine, as
    // the threads may not overlap.
    EXPECT_LE(ports.size(), 4u);
    // A client of its own has connections of its own.
    EXPECT_EQ(ports.count(http::build_http_client().build().get(server.url("http", "/port")).body), 0u);
}

TEST(HttpClient, StreamsTheBodyInPieces) {
    LoopbackServer server;
    auto client = http::build_http_client().build();
    std::string got;
    http::Request request;
    request.url = server.url("http", "/hello");
    // The pieces go to the callback, and the body of the returned response stays empty. How many
    // pieces arrive is left open; only their sum is checked.
    auto r = client.stream(request, [&](std::string_view piece) {
        got.append(piece);
        return true;
    });
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(got, "hello - */*");
}

// A body over the request's limit is not read, whatever the answer's status, and the client's
// next request is served as any other.
TEST(HttpClient, ABodyPastItsLimitIsRefused) {
    LoopbackServer server;
    auto client = http::build_http_client().timeout(std::chrono::seconds(30)).build();
    for (const char* status : {"200", "500"}) {
        http::Request request;
        request.url = server.url("http", std::string("/big/") + status);
        // One byte less than the body of 1048576 bytes, the closest limit that must refuse it.
        request.body_limit = (1u << 20) - 1;
        try {
            client.send(request);
            // Unlike FAIL, this does not leave the test, so the other status is still tried.
            ADD_FAILURE() << status << ": no refusal";
        } catch (const http::BodyTooLarge& e) {
            EXPECT_EQ(e.message(), "the body of " + request.url + " exceeds its limit of 1048575 bytes") << status;
        }
        // Streaming obeys the same limit, though the callback would take everything.
        EXPECT_THROW(client.stream(request, [](std::string_view) { return true; }), http::BodyTooLarge) << status;
        // A body exactly as long as its limit is accepted.
        request.body_limit = 1u << 20;
        EXPECT_EQ(client.send(request).body.size(), 1u << 20) << status;
    }
    EXPECT_EQ(client.get(server.url("http", "/hello")).body, "hello - */*");
}

TEST(HttpClient, TlsServerOutsideTheBuiltInRootsIsRejected) {
    auto cert = test::make_self_signed_cert();
    LoopbackServer server(net::TlsIdentity::from_pem(cert.cert_pem, cert.key_pem));
    auto strict = http::build_http_client().timeout(std::chrono::seconds(30)).build();
    // The self-signed certificate leads to none of the built-in roots, so the request fails.
    EXPECT_THROW(strict.get(server.url("https", "/hello")), Error);
    // With that certificate added as a root the same server is accepted, which shows that the
    // refusal above was a matter of trust.
    auto trusting = http::build_http_client().timeout(std::chrono::seconds(30)).add_root_pem(cert.cert_pem).build();
    EXPECT_EQ(trusting.get(server.url("https", "/hello")).body, "hello - */*");
}

TEST(HttpClient, ConnectionFailureNamesTheUrl) {
    auto client = http::build_http_client().connect_timeout(std::chrono::seconds(5)).build();
    // Port 1 on loopback refuses at once.
    try {
        client.get("http://127.0.0.1:1/x");
        FAIL();
    } catch (const Error& e) {
        // message() is the outermost context alone, so the system's own wording for the refused
        // connection does not matter here.
        EXPECT_EQ(e.message(), "error sending request for url (http://127.0.0.1:1/x)");
    }
}

}  // namespace
}  // namespace velk
