/*
 * Turns an endpoint key into GnuTLS credentials and makes the TLS sessions that QUIC connections
 * run on. QuicTlsIdentity builds one self-signed certificate, and make_session() ties it to a
 * session together with the connection reference. During the handshake GnuTLS calls verify_peer(),
 * which takes the raw key out of the other end's certificate and lets the connection behind that
 * reference decide. The reference and the identity must both outlive the session, which keeps
 * pointers to them.
 */
#include "tunnel/quic_tls.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>
#include <memory>

#include "util/error.hpp"

// GnuTLS's own opt-out of setting itself up as it loads (its configuration files read at every
// start of the daemon); use_tls_library does it at the tunnel's first use instead.
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace velk::tunnel {

namespace {

// QUIC forbids the TLS 1.3 middlebox compatibility mode.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Only negative GnuTLS results are errors; zero and positive ones pass.
void check(int rc, const char* what) {
    if (rc < 0) throw Error(std::string(what) + ": " + gnutls_strerror(rc));
}

// The peer's own certificate comes first in the list, so only certs[0] is read. Nothing is
// returned for a missing or unreadable certificate, or for a key that is not Ed25519.
std::optional<EndpointId> peer_key(gnutls_session_t session) {
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count == 0) return std::nullopt;
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, decltype(&gnutls_x509_crt_deinit)> guard(
        crt, &gnutls_x509_crt_deinit);
    if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) < 0) return std::nullopt;
    std::optional<EndpointId> id;
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        id.emplace();
        std::copy(x.data, x.data + 32, id->begin());
    }
    // GnuTLS allocated both coordinates for the caller. An Ed25519 key has no y, and freeing its
    // null pointer does nothing.
    gnutls_free(x.data);
    gnutls_free(y.data);
    return id;
}

// Any well-formed certificate passes the chain check: what counts is its key.
int verify_peer(gnutls_session_t session) {
    auto key = peer_key(session);
    if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    // The cast back from void* is right only if user_data was set from a QuicPeerKeyCheck*.
    // QuicConnection has several bases, so a pointer to the connection itself may hold a different
    // address.
    auto* check = static_cast<QuicPeerKeyCheck*>(ref->user_data);
    return check->accept_peer_key(*key) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

void use_tls_library() {
    // The static runs the setup once even if several threads arrive together. Its result is kept,
    // so after a failed setup each later call throws as well.
    static const int set_up = gnutls_global_init();
    if (set_up < 0) throw Error(std::string("tunnel TLS library: ") + gnutls_strerror(set_up));
}

QuicTlsIdentity::QuicTlsIdentity(const TunnelSecretKey& key) {
    use_tls_library();
    auto pub = endpoint_id_of(key);
    gnutls_x509_privkey_t pkey = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    // A constructor that throws gets no destructor call, so the handler below frees whatever
    // exists by then, credentials_ included. The null initial values tell it what was never made.
    try {
        check(gnutls_certificate_allocate_credentials(&credentials_), "tunnel credentials");
        check(gnutls_x509_privkey_init(&pkey), "tunnel key");
        gnutls_datum_t k{const_cast<unsigned char*>(key.data()), 32}, x{pub.data(), 32};
        // An Ed25519 public key is a single 32-byte value, passed as x with no y; k is the secret
        // part.
        check(gnutls_x509_privkey_import_ecc_raw(pkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), "tunnel key");
        check(gnutls_x509_crt_init(&crt), "tunnel certificate");
        const unsigned char serial = 1;
        const auto now = std::time(nullptr);
        gnutls_x509_crt_set_version(crt, 3);
        gnutls_x509_crt_set_serial(crt, &serial, 1);
        // The start lies a day back, so a reader whose clock is up to a day slow still finds the
        // certificate begun. verify_peer() looks at no dates.
        gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600);
        gnutls_x509_crt_set_expiration_time(crt, now + 100L * 365 * 24 * 3600);
        check(gnutls_x509_crt_set_key(crt, pkey), "tunnel certificate");
        const char* bad = nullptr;
        check(gnutls_x509_crt_set_dn(crt, "CN=velk tunnel", &bad), "tunnel certificate");
        // The certificate is its own issuer. Signing comes after the fields, key and name are set
        // because the signature covers them all; the digest is left to GnuTLS.
        check(gnutls_x509_crt_sign2(crt, crt, pkey, GNUTLS_DIG_UNKNOWN, 0), "tunnel certificate");
        check(gnutls_certificate_set_x509_key(credentials_, &crt, 1, pkey), "tunnel certificate");
        gnutls_certificate_set_verify_function(credentials_, verify_peer);
    } catch (...) {
        if (crt) gnutls_x509_crt_deinit(crt);
        if (pkey) gnutls_x509_privkey_deinit(pkey);
        if (credentials_) gnutls_certificate_free_credentials(credentials_);
        throw;
    }
    // The credentials hold their own copies by now, so the local certificate and key can go.
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(pkey);
}

QuicTlsIdentity::~QuicTlsIdentity() { gnutls_certificate_free_credentials(credentials_); }

// The caller owns the returned session and must gnutls_deinit() it; on failure it is freed here
// before the error goes on.
gnutls_session_t QuicTlsIdentity::make_session(bool server, std::string_view alpn, ngtcp2_crypto_conn_ref* ref) const {
    gnutls_session_t s = nullptr;
    check(gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA),
          "tunnel TLS session");
    try {
        check(gnutls_priority_set_direct(s, kPriority, nullptr), "tunnel TLS priority");
        if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                    : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0)
            throw Error("cannot set up QUIC for the tunnel TLS session");
        // Both ngtcp2's GnuTLS glue and verify_peer() fetch the connection through this pointer,
        // so it has to be the reference itself, not the connection.
        gnutls_session_set_ptr(s, ref);
        check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials_), "tunnel TLS credentials");
        if (server) {
            // A TLS server does not ask for a client certificate by default; without this request
            // there would be no client key to check.
            gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
            // The lengths count the name bytes without a terminator and are written by hand: a
            // changed protocol text needs its number changed too.
            gnutls_datum_t names[2] = {{reinterpret_cast<unsigned char*>(const_cast<char*>(kTunnelClientAlpnText)), 13},
                                       {reinterpret_cast<unsigned char*>(const_cast<char*>(kTunnelPeerAlpnText)), 11}};
            check(gnutls_alpn_set_protocols(s, names, 2, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE),
                  "tunnel ALPN");
        } else {
            gnutls_datum_t name{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                static_cast<unsigned>(alpn.size())};
            // With the mandatory flag, a handshake fails when the two ends share no protocol,
            // instead of going on without one.
            check(gnutls_alpn_set_protocols(s, &name, 1, GNUTLS_ALPN_MANDATORY), "tunnel ALPN");
        }
    } catch (...) {
        gnutls_deinit(s);
        throw;
    }
    return s;
}

std::string negotiated_alpn(gnutls_session_t session) {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(session, &p) < 0) return {};
    // The bytes belong to the session, so they are copied out. The result is empty while no
    // protocol has been selected.
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace velk::tunnel
