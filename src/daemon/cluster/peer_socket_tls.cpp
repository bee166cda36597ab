// Dialling the peer WebSocket over TLS, and this node's TLS contexts for peer links.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "daemon/cluster/peer_tls_contexts.hpp"
#include "daemon/cluster/peer_ws_socket.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

PeerTls::PeerTls() : contexts_(std::make_unique<Contexts>()) {}
PeerTls::~PeerTls() = default;

namespace {

constexpr auto kNoOldProtocols = ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                 ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1;

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::shared_ptr<PeerTls> make_peer_tls(const std::optional<std::string>& cert_path,
                                       const std::optional<std::string>& key_path) {
    auto tls = std::make_shared<PeerTls>();
    auto& client = tls->contexts().client;
    client.set_options(kNoOldProtocols);
    client.set_verify_mode(ssl::verify_peer);
    if (cert_path && key_path) {
        with_context("failed to load TLS certificate/key", [&] {
            ssl::context server(ssl::context::tls_server);
            server.set_options(kNoOldProtocols);
            const std::string chain = read_whole(*cert_path);
            const std::string key = read_whole(*key_path);
            server.use_certificate_chain(asio::buffer(chain));
            server.use_private_key(asio::buffer(key), ssl::context::pem);
            if (SSL_CTX_check_private_key(server.native_handle()) != 1)
                throw Error("private key does not match the certificate");
            tls->contexts().server.emplace(std::move(server));
        });
    }
    return tls;
}

namespace {

// Blocking: the system's roots and, for tests, the certificates they make, named in
// VELKD_TEST_TRUST_ROOTS.
void load_peer_trust(PeerTls::Contexts& contexts) {
    std::call_once(contexts.trust_once, [&] {
        auto& client = contexts.client;
        client.set_default_verify_paths();
        if (const char* roots = std::getenv("VELKD_TEST_TRUST_ROOTS"); roots && *roots) {
            try {
                const std::string pem = read_whole(roots);
                boost::system::error_code ec;
                client.add_certificate_authority(asio::buffer(pem), ec);
                if (ec)
                    log::warn(log_target::cluster_transport, "ignoring test trust roots",
                              {{"path", roots}, {"error", ec.message()}});
            } catch (const std::exception& e) {
                log::warn(log_target::cluster_transport, "ignoring test trust roots",
                          {{"path", roots}, {"error", e.what()}});
            }
        }
        contexts.trust_loaded = true;
    });
}

}  // namespace

bool serves_tls(const PeerTls& tls) { return tls.contexts().server.has_value(); }

namespace detail {

namespace {
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}
}  // namespace

asio::awaitable<std::shared_ptr<PeerSocket>> dial_tls(asio::any_io_executor strand, const DialTarget& target,
                                                     const PeerTls& tls) {
    if (!tls.contexts().trust_loaded) {
        auto load = [&contexts = tls.contexts()] { load_peer_trust(contexts); };
        co_await run_blocking(std::move(load));
    }
    TlsWs ws(strand, tls.contexts().client);
    tcp::resolver resolver(strand);
    auto results = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
    if (results.empty()) throw Error("could not resolve to any address");
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(20));
    co_await beast::get_lowest_layer(ws).async_connect(results, asio::use_awaitable);
    configure_peer_socket(beast::get_lowest_layer(ws).socket());
    if (!is_ip_literal(target.host)) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str());
    // Why the certificate was refused, when it was: the handshake error alone does not say.
    auto refusal = std::make_shared<std::string>();
    ws.next_layer().set_verify_callback(
        [refusal, host = target.host, by_name = ssl::host_name_verification(target.host)](
            bool preverified, ssl::verify_context& vc) mutable {
            const bool ok = by_name(preverified, vc);
            if (!ok && refusal->empty()) {
                const int err = X509_STORE_CTX_get_error(vc.native_handle());
                *refusal = err != X509_V_OK ? X509_verify_cert_error_string(err)
                                            : "the certificate is not issued for " + host;
            }
            return ok;
        });
    boost::system::error_code ec;
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (!refusal->empty()) throw PeerCertificateRefused("peer certificate not trusted: " + *refusal);
        if (ec == beast::error::timeout) throw Error("TLS handshake timed out");
        throw PeerNotTls("no TLS on the peer port: " + ec.message());
    }
    co_await ws.async_handshake(target.host_header, "/peer", asio::use_awaitable);
    beast::get_lowest_layer(ws).expires_never();
    set_peer_timeouts(ws, false);
    co_return std::make_shared<WsPeerSocket<beast::ssl_stream<beast::tcp_stream>>>(std::move(ws));
}

}  // namespace detail
}  // namespace velk::cluster
