// Dialling the peer WebSocket over TLS, and this node's TLS contexts for peer links.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "daemon/cluster/transport/peer_tls_contexts.hpp"
#include "daemon/cluster/transport/peer_ws_socket.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "util/certificate_fingerprint.hpp"
#include "util/sha256.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// Defined here rather than in the class, because the destructor of the `contexts_` unique_ptr
// needs the complete `Contexts` type.
PeerTls::~PeerTls() = default;

namespace {

// Leaves TLS 1.2 as the oldest version that can be negotiated. Both the dialling and the serving
// context take these options, so the two directions keep the same floor.
constexpr auto kNoOldProtocols = ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                 ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1;

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Hashes the DER form, so the result depends on the certificate itself and not on how its PEM file
// is laid out. An empty string means the certificate could not be encoded.
std::string der_sha256(X509* cert) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it goes back
    // through OPENSSL_free and not delete.
    const int size = i2d_X509(cert, &der);
    if (size <= 0) return {};
    std::string hex = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return hex;
}

}  // namespace

// Needs both paths to serve TLS; with one or neither, `server` stays empty, serves_tls answers
// false, and the node can still dial. No trust roots are loaded here: load_peer_trust does that
// before they are first needed.
std::shared_ptr<PeerTls> make_peer_tls(const std::optional<std::string>& cert_path,
                                       const std::optional<std::string>& key_path) {
    auto tls = std::make_shared<PeerTls>();
    auto& client = tls->contexts().client;
    client.set_options(kNoOldProtocols);
    client.set_verify_mode(ssl::verify_peer);
    if (cert_path && key_path) {
        with_context("failed to load TLS certificate/key", [&] {
            // Built as a local and moved into the contexts only once the chain and key have loaded
            // and matched, so a half-configured `server` is never visible. A failure throws out of
            // make_peer_tls instead of falling back to running without TLS.
            ssl::context server(ssl::context::tls_server);
            server.set_options(kNoOldProtocols);
            const std::string chain = read_whole(*cert_path);
            const std::string key = read_whole(*key_path);
            server.use_certificate_chain(asio::buffer(chain));
            server.use_private_key(asio::buffer(key), ssl::context::pem);
            if (SSL_CTX_check_private_key(server.native_handle()) != 1)
                throw Error("private key does not match the certificate");
            // A get0 call lends the pointer without adding a reference, so it must not be freed
            // here.
            if (X509* served = SSL_CTX_get0_certificate(server.native_handle()))
                tls->contexts().own_sha256 = der_sha256(served);
            // A dialler shows its certificate too, which the hello checks against the members'.
            server.set_verify_mode(ssl::verify_peer);
            // Returning true lets the handshake finish even when the chain does not verify. The
            // verdict is not lost: OpenSSL keeps it, and far_certificate_of reads it later with
            // SSL_get_verify_result. A dialler that shows no certificate also gets through, since
            // verify_peer alone does not demand one of a client.
            server.set_verify_callback([](bool, ssl::verify_context&) { return true; });
            tls->contexts().server.emplace(std::move(server));
            // The dialling side presents the same chain and key, so the far end sees one
            // certificate for this node in both directions.
            client.use_certificate_chain(asio::buffer(chain));
            client.use_private_key(asio::buffer(key), ssl::context::pem);
        });
    }
    return tls;
}

std::optional<std::string> own_certificate_sha256(const PeerTls& tls) {
    const auto& own = tls.contexts().own_sha256;
    return own.empty() ? std::nullopt : std::optional(own);
}

// A file that cannot be read or parsed gives nothing instead of an error, unlike make_peer_tls,
// which throws for the same file.
std::optional<std::string> certificate_file_sha256(const std::string& cert_path) {
    try {
        return pem_certificate_sha256(read_whole(cert_path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// Blocking: the system's roots and, in the test build, the certificates the tests make.
void load_trust_into(ssl::context& context) {
    context.set_default_verify_paths();
    if (const auto roots = test_hooks::trust_roots_file()) {
        try {
            const std::string pem = read_whole(*roots);
            boost::system::error_code ec;
            context.add_certificate_authority(asio::buffer(pem), ec);
            if (ec)
                log::warn(log_target::cluster_transport, "ignoring test trust roots",
                          {{"path", *roots}, {"error", ec.message()}});
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_transport, "ignoring test trust roots",
                      {{"path", *roots}, {"error", e.what()}});
        }
    }
}

void load_peer_trust(PeerTls::Contexts& contexts) {
    // One load serves every caller. If load_trust_into throws, call_once does not count the run as
    // done, so the next caller tries again.
    std::call_once(contexts.trust_once, [&] {
        load_trust_into(contexts.client);
        if (contexts.server) load_trust_into(*contexts.server);
        // Set last, so whoever sees true can rely on both contexts having their roots.
        contexts.trust_loaded = true;
    });
}

// A plain peer port closes on a TLS hello (a reset when it left bytes unread), and an HTTP server
// answers it with text that is no TLS record.
bool answered_without_tls(const boost::system::error_code& ec) {
    namespace error = asio::error;
    if (ec == error::eof || ec == error::connection_reset || ec == ssl::error::stream_truncated) return true;
    // The reason codes below mean something only for OpenSSL's own errors; a system error number
    // could equal one of them by chance.
    if (ec.category() != error::get_ssl_category()) return false;
    // The error value packs the library and the reason together, and this keeps the reason alone.
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_UNEXPECTED_EOF_WHILE_READING: return true;
        default: return false;
    }
}

}  // namespace

bool serves_tls(const PeerTls& tls) { return tls.contexts().server.has_value(); }

namespace detail {

// Once the roots are in, this returns without a trip to the blocking pool. Callers that arrive
// together may each queue a load; call_once lets one do the work while the others wait for it.
asio::awaitable<void> peer_trust_loaded(Lasting<const PeerTls> tls) {
    if (tls->contexts().trust_loaded) co_return;
    auto load = [&contexts = tls->contexts()] { load_peer_trust(contexts); };
    co_await run_blocking(std::move(load));
}

// Describes the certificate the far end presented, or nothing if it showed none. `recorded`
// matters only for a dial. With {A} recorded, a dial that met A gives vouched = false, since the
// record accounts for it, and one that met B gives true. For an accepted link, vouched is the
// outcome of chain verification.
std::optional<FarCertificate> far_certificate_of(SSL* ssl, const std::set<std::string>& recorded, bool dialled) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return std::nullopt;
    FarCertificate far{der_sha256(cert), false};
    // The get1 call above added a reference, which must be released once the hash is taken.
    X509_free(cert);
    // A dial trusted a certificate the record does not hold by its host name alone; a dialler's
    // chain verified or not.
    far.vouched = dialled ? !recorded.contains(far.sha256) : SSL_get_verify_result(ssl) == X509_V_OK;
    return far;
}

asio::awaitable<std::shared_ptr<PeerSocket>> dial_tls(asio::any_io_executor strand, DialTarget target,
                                                      Lasting<const PeerTls> tls, DialTrust trust) {
    // Reading the system roots is slow, so a dial that judges the far end by recorded fingerprints
    // alone skips it.
    if (trust.authority) co_await peer_trust_loaded(tls);
    ws_client::TlsWebSocket ws(strand, tls->contexts().client);
    bool connected = false;
    auto to = peer_dial_noting(target, connected);
    to.trusted_sha256 = trust.trusted;
    to.authority = trust.authority;
    to.refused_sha256 = trust.refused;
    try {
        // Failures leave here sorted by what they say about the far end, since only PeerNotTls
        // means that TLS is absent there. A refused certificate and a broken handshake each get a
        // type of their own, and other system errors pass through unchanged.
        co_await ws_client::dial(ws, to);
    } catch (const ws_client::CertificateRefused& e) {
        throw PeerCertificateRefused("peer certificate not trusted: " + e.reason);
    } catch (const ws_client::TlsHandshakeFailed& e) {
        // Silence says nothing of TLS: a stopped process's kernel takes the connection all the same.
        if (e.code() == beast::error::timeout) dial_timed_out(target.limit, connected);
        // An HTTP server's plain text reply fails as a wrong version number and becomes
        // PeerNotTls, while a TLS alert is not in that list and ends as PeerTlsFailed.
        if (answered_without_tls(e.code())) throw PeerNotTls("no TLS on the peer port: " + e.code().message());
        // The far end speaks TLS (an alert, a handshake gone wrong): never a reason to go plain.
        throw PeerTlsFailed("TLS handshake failed: " + e.code().message());
    } catch (const boost::system::system_error& e) {
        if (e.code() == beast::error::timeout) dial_timed_out(target.limit, connected);
        throw;
    }
    set_peer_timeouts(ws, false);
    // Has to be read before `ws` is moved into the socket on the next line, as the SSL handle is
    // reached through it.
    auto far = far_certificate_of(ws.next_layer().next_layer().native_handle(), trust.trusted, true);
    auto socket = std::make_shared<WsPeerSocket<ws_client::TlsLayer>>(std::move(ws));
    if (far) socket->set_far_certificate(std::move(*far));
    co_return socket;
}

}  // namespace detail
}  // namespace velk::cluster
