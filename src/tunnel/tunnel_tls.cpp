/*
 * Turns an Ed25519 secret key into a TLS context for either end of a tunnel, and reads back what a
 * handshake settled. make_tunnel_tls_context wraps the key in a certificate signed on the spot and
 * installs it with the verify and ALPN callbacks. A client calls offer_alpn on its SSL before the
 * handshake; once that is done, negotiated_alpn and remote_endpoint_id report the protocol and the
 * peer's key. Comparing that key with an expected id is left to the caller.
 */
#include "tunnel/tunnel_tls.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/error.hpp"

namespace velk::tunnel {

namespace ssl = boost::asio::ssl;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The wire form of an ALPN list: each name behind its length byte.
std::string alpn_wire(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        // One byte holds the length, so a name has at most 255 characters: "velk/peer/1" becomes
        // the byte 11 and its 11 characters.
        out.push_back(static_cast<char>(n.size()));
        out += n;
    }
    return out;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    // The outer loop runs over this end's names, so its order decides, not the client's.
    for (std::string_view want : {kTunnelClientAlpn, kTunnelPeerAlpn}) {
        for (unsigned int i = 0; i < inlen;) {
            unsigned int len = in[i];
            // An entry whose length runs past the list ends the scan before anything beyond it is
            // read.
            if (i + 1 + len > inlen) break;
            // The result points into the client's own list; OpenSSL allows that, so nothing is
            // copied.
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Any well-formed certificate passes the chain check: what counts is its key, checked after the handshake.
int accept_self_signed(int, X509_STORE_CTX*) { return 1; }

X509Ptr self_signed(EVP_PKEY* pkey) {
    X509Ptr x(X509_new(), &X509_free);
    if (!x) throw Error("cannot make the tunnel certificate");
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -24L * 3600);
    // The product is 3,153,600,000 seconds, more than a 32-bit int holds, hence the long.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 100L * 365 * 24 * 3600);
    X509_set_pubkey(x.get(), pkey);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velk tunnel"), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    // Ed25519 does its own hashing, so the digest must be null.
    if (X509_sign(x.get(), pkey, nullptr) == 0) throw Error("cannot sign the tunnel certificate");
    return x;
}

}  // namespace

std::shared_ptr<ssl::context> make_tunnel_tls_context(const TunnelSecretKey& key, bool server) {
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) throw Error("cannot load the tunnel secret key");
    auto cert = self_signed(pkey.get());
    auto ctx = std::make_shared<ssl::context>(server ? ssl::context::tls_server : ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    // OpenSSL takes its own references to both, so the local pointers may release theirs on
    // return.
    if (SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, pkey.get()) != 1)
        throw Error("cannot use the tunnel certificate");
    // The second flag matters on a server: a client that shows no certificate fails the handshake.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_self_signed);
    if (server) SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
    return ctx;
}

void offer_alpn(SSL* s, std::string_view alpn) {
    const auto wire = alpn_wire({std::string(alpn)});
    SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
}

std::string negotiated_alpn(SSL* s) {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s, &data, &len);
    // The name belongs to the SSL and is not null-terminated, so it is copied by length. Empty
    // means no protocol was agreed.
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::optional<EndpointId> remote_endpoint_id(SSL* s) {
    // A get0 call lends its result, as the key's below does, so neither is freed here.
    X509* cert = SSL_get0_peer_certificate(s);
    if (!cert) return std::nullopt;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
    EndpointId id{};
    // Goes in as the room available and comes back as the bytes written.
    std::size_t len = id.size();
    if (EVP_PKEY_get_raw_public_key(key, id.data(), &len) != 1 || len != id.size()) return std::nullopt;
    return id;
}

}  // namespace velk::tunnel
