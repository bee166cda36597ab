// The TLS server speaks HTTP/1.1 only: ALPN never selects h2.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>

#include <thread>

#include "daemon/net/http_server.hpp"
#include "daemon/net/listener.hpp"
#include "daemon/net/router.hpp"
#include "support/tls_cert.hpp"

namespace velk::net {
namespace {

namespace asio = boost::asio;

// A blocking client with its own io_context: it completes one handshake and returns the protocol
// the server chose, or an empty string if none was chosen.
std::string negotiated(int port, const std::string& cert_pem, const std::vector<std::string>& offered) {
    asio::io_context ctx;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // The self-signed certificate serves as its own trust root, so verification passes only if the
    // server presents it.
    tls.add_certificate_authority(asio::buffer(cert_pem));
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> stream(ctx, tls);
    std::string wire;
    for (const auto& p : offered) {
        // ALPN wants a length byte before each name: "h2" becomes 3 bytes and "http/1.1" 9, so
        // offering both gives 12.
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
    }
    // Has to come before the handshake, because the offer travels in the ClientHello. An empty
    // list offers no ALPN at all.
    SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    stream.handshake(asio::ssl::stream_base::client);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    // Without a selection the length stays 0, which gives the empty string.
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    return std::string(reinterpret_cast<const char*>(proto), len);
}

TEST(TlsAlpn, OnlyHttp11IsEverSelected) {
    auto cert = test::make_self_signed_cert();
    asio::io_context ctx;
    auto acceptor = bind_once(ctx.get_executor(), parse_listen_addr("127.0.0.1:0"));
    int port = acceptor.local_endpoint().port();
    auto server = std::make_shared<net::HttpServer>(ctx.get_executor(), std::make_shared<net::Router>(),
                                                    net::TlsIdentity::from_pem(cert.cert_pem, cert.key_pem));
    asio::co_spawn(ctx, server->serve(std::move(acceptor)), asio::detached);
    // The client calls below block this thread, so the server needs another one to answer them.
    std::thread runner([&] { ctx.run(); });
    EXPECT_EQ(negotiated(port, cert.cert_pem, {"h2", "http/1.1"}), "http/1.1");
    // With no protocol in common the handshake still has to succeed: a refusal would throw from
    // negotiated() instead of returning "".
    EXPECT_EQ(negotiated(port, cert.cert_pem, {"h2"}), "");
    EXPECT_EQ(negotiated(port, cert.cert_pem, {}), "");
    server->shutdown(std::chrono::milliseconds(0));
    // Stopping makes run() return even if work is left, so the join cannot wait forever; ctx must
    // outlive the thread that uses it.
    ctx.stop();
    runner.join();
}

TEST(TlsAlpn, MismatchedKeyIsRefused) {
    auto a = test::make_self_signed_cert();
    auto b = test::make_self_signed_cert();
    // Both halves are valid PEM on their own, so only a check of the key against the certificate
    // can refuse them.
    EXPECT_ANY_THROW(net::TlsIdentity::from_pem(a.cert_pem, b.key_pem));
    EXPECT_ANY_THROW(net::TlsIdentity::from_pem("", a.key_pem));
}

}  // namespace
}  // namespace velk::net
