// The dial over TLS: the handshake with the server's certificate checked, then the upgrade.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/sha256.hpp"
#include "ws_client/connect_detail.hpp"

namespace velk::ws_client {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// Hashes the DER encoding, so the result stands for the whole certificate and not just its key.
// i2d_X509 allocates the buffer because der starts out null, and it has to go back through
// OPENSSL_free once the hash has read it. A failed encoding gives an empty string.
std::string fingerprint_of(X509* cert) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    if (size <= 0) return {};
    std::string hex = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return hex;
}

// What the certificate check saw, for the failure it makes of a refused handshake.
struct Seen {
    std::string fingerprint;
    // The first reason recorded stays. Empty means the callback refused nothing, which is how
    // connect_tls tells a refused certificate from another handshake failure.
    std::string refusal;
};

// Unless the dial is unchecked, installs a callback that OpenSSL runs over the chain, ending with
// the server's own certificate at depth 0. A refused fingerprint is looked at first; a pin then
// decides alone; without a pin, a trusted fingerprint is enough, or else an authority's chain with
// the right host name.
void check_certificate(TlsStream& stream, const Dial& to, const std::shared_ptr<Seen>& seen) {
    if (to.unchecked) {
        stream.set_verify_mode(ssl::verify_none);
        return;
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(
        [seen, host = to.host, pinned = to.pinned_sha256, trusted = to.trusted_sha256, authority = to.authority,
         refused = to.refused_sha256,
         by_name = ssl::host_name_verification(to.host)](bool preverified, ssl::verify_context& vc) mutable {
            X509_STORE_CTX* store = vc.native_handle();
            if (seen->fingerprint.empty())
                if (X509* leaf = X509_STORE_CTX_get0_cert(store)) seen->fingerprint = fingerprint_of(leaf);
            bool ok = false;
            // Only the server's own certificate counts for these; the chain above it is not looked at.
            if (refused.contains(seen->fingerprint)) {
                if (seen->refusal.empty()) seen->refusal = "the certificate is a removed member's";
                return false;
            }
            // With a pin, certificates above depth 0 pass and the one at depth 0 must match. A
            // self-signed server certificate can so pass on its fingerprint although preverified
            // is false.
            if (!pinned.empty())
                ok = X509_STORE_CTX_get_error_depth(store) > 0 || seen->fingerprint == pinned;
            else
                ok = trusted.contains(seen->fingerprint) || (authority && by_name(preverified, vc));
            if (!ok && seen->refusal.empty()) {
                const int err = X509_STORE_CTX_get_error(store);
                if (!authority && X509_STORE_CTX_get_error_depth(store) == 0)
                    seen->refusal = "the certificate is not the one recorded for the member there";
                else if (!pinned.empty() && X509_STORE_CTX_get_error_depth(store) == 0)
                    seen->refusal = "the certificate's fingerprint is not the confirmed one";
                else
                    seen->refusal = err != X509_V_OK ? X509_verify_cert_error_string(err)
                                                     : "the certificate is not issued for " + host;
            }
            return ok;
        });
}

bool is_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// SSL_get1_peer_certificate hands over a counted reference, hence the X509_free. nullopt covers
// both a peer without a certificate and one whose encoding failed.
std::optional<std::string> far_certificate_sha256(TlsStream& stream) {
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    if (!cert) return std::nullopt;
    std::string sha256 = fingerprint_of(cert);
    X509_free(cert);
    return sha256.empty() ? std::nullopt : std::optional(std::move(sha256));
}

asio::awaitable<void> connect_tls(Lasting<TlsStream> stream, Dial to) {
    co_await detail::connect(boost::beast::get_lowest_layer(*stream), to);
    if (!is_address(to.host)) SSL_set_tlsext_host_name(stream->native_handle(), to.host.c_str());
    auto seen = std::make_shared<Seen>();
    check_certificate(*stream, to, seen);
    boost::system::error_code ec;
    // The error lands in ec instead of being thrown, so that the reason left in seen can go into
    // the exception.
    co_await stream->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    if (!seen->refusal.empty()) throw CertificateRefused(ec, seen->refusal, seen->fingerprint);
    throw TlsHandshakeFailed(ec);
}

asio::awaitable<void> dial(Lasting<TlsWebSocket> ws, Dial to) {
    co_await connect_tls(ws->next_layer().next_layer(), to);
    co_await ws->async_handshake(to.host_header, to.path, asio::use_awaitable);
    ws->next_layer().upgraded();
    // An expiry still armed from the dial would otherwise end the connection once it is open.
    if (to.limit) boost::beast::get_lowest_layer(*ws).expires_never();
}

}  // namespace velk::ws_client
