// The client dial that peer links, adoption, discovery and the velk tool share, against a daemon
// serving TLS: the certificates it accepts, what it tells of one it refuses, and its limit
// against a server that never answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/daemon_fixture.hpp"
#include "support/tls_cert.hpp"
#include "ws_client/dial.hpp"

namespace velk::ws_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Outcome {
    bool upgraded = false;
    std::string refusal;      // why the certificate was refused
    std::string fingerprint;  // of the refused certificate
    std::string failure;      // any other failure
};

Outcome dial_wss(const Dial& to, const std::string& trusted_pem) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    if (!trusted_pem.empty()) ctx.add_certificate_authority(asio::buffer(trusted_pem));
    TlsWebSocket ws(io, ctx);
    Outcome out;
    asio::co_spawn(io, dial(ws, to), [&](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
            out.upgraded = true;
        } catch (const CertificateRefused& r) {
            out.refusal = r.reason;
            out.fingerprint = r.fingerprint;
        } catch (const TlsHandshakeFailed& f) {
            out.failure = f.code() == boost::beast::error::timeout ? "timed out" : f.code().message();
        } catch (const std::exception& x) {
            out.failure = x.what();
        }
    });
    io.run();
    return out;
}

TEST(DialTls, TrustsAVerifiedCertificateForTheDialledNameOrAPinnedOneAndTellsWhyNot) {
    test::TempDir dir;
    const auto cert = test::make_self_signed_cert("DNS:localhost");  // not for 127.0.0.1
    test::VelkdProcess::Options options;
    options.extra_config = "token = " + test::toml_quoted(test::kTestToken) + "\n";
    options.tls_cert_pem = cert.cert_pem;
    options.tls_key_pem = cert.key_pem;
    options.tls_name = "localhost";
    const auto daemon = test::start_healthy(dir.path(), options);
    const std::string port = std::to_string(daemon->port());
    auto to = [&](const std::string& host, std::string pinned = {}, bool unchecked = false) {
        Dial d(host, port, host + ":" + port, "/ws");
        d.limit = 30s;
        d.pinned_sha256 = std::move(pinned);
        d.unchecked = unchecked;
        return d;
    };
    const std::string other(64, '0');
    struct Case {
        const char* what;
        Dial to;
        std::string trusted;
        std::string refusal;  // empty: the upgrade is done
    };
    const Case cases[] = {
        {"trusted, for the name dialled", to("localhost"), cert.cert_pem, ""},
        {"trusted, not for the address dialled", to("127.0.0.1"), cert.cert_pem,
         "the certificate is not issued for 127.0.0.1"},
        {"no authority vouches for it", to("localhost"), "", "self-signed certificate"},
        {"pinned: trusted alone, whatever it names", to("127.0.0.1", cert.sha256_fingerprint), "", ""},
        {"another certificate pinned: a trusted one is refused", to("localhost", other), cert.cert_pem,
         "the certificate's fingerprint is not the confirmed one"},
        {"unchecked", to("127.0.0.1", {}, true), "", ""},
    };
    for (const auto& c : cases) {
        const Outcome out = dial_wss(c.to, c.trusted);
        EXPECT_EQ(out.failure, "") << c.what;
        EXPECT_EQ(out.upgraded, c.refusal.empty()) << c.what;
        EXPECT_EQ(out.refusal, c.refusal) << c.what;
        EXPECT_EQ(out.fingerprint, c.refusal.empty() ? "" : cert.sha256_fingerprint) << c.what;
    }
}

TEST(DialTls, TheLimitEndsAHandshakeNobodyAnswers) {
    asio::io_context io;
    // Connections complete in the backlog, but nothing ever answers on them.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    Dial d("127.0.0.1", std::to_string(silent.local_endpoint().port()), "127.0.0.1", "/ws");
    d.limit = 300ms;
    const Outcome out = dial_wss(d, "");
    EXPECT_FALSE(out.upgraded);
    EXPECT_EQ(out.refusal, "");
    EXPECT_EQ(out.failure, "timed out");
}

TEST(DialTls, AMessageLeavesWholeWithoutWaitingForTheServersAcknowledgement) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::optional<bool> no_delay;
    // The limit counts the connect too, which a busy host can hold past a short one: it grows
    // until the dial got that far.
    for (auto limit = 300ms; !no_delay; limit *= 3) {
        ASSERT_LT(limit, 30s) << "the dial never connected";
        Dial d("127.0.0.1", std::to_string(silent.local_endpoint().port()), "127.0.0.1", "/ws");
        d.limit = limit;
        d.on_connected = [&](asio::ip::tcp::socket& socket) {
            asio::ip::tcp::no_delay option;
            socket.get_option(option);
            no_delay = option.value();
        };
        dial_wss(d, "");
    }
    EXPECT_EQ(no_delay, true);
}

}  // namespace
}  // namespace velk::ws_client
