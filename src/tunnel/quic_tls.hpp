#pragma once
// TLS 1.3 inside QUIC for tunnel connections. Each end shows its endpoint key as a self-signed
// Ed25519 certificate: the key is the identity, so no certificate authority is asked, and the
// handshake's own signature proves that the other end holds the key it shows.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tunnel_endpoint.hpp"
#include "tunnel/tunnel_key.hpp"

namespace velk::tunnel {

// Told the other end's key during the handshake; refusing it fails the handshake. The
// connection reference given to the TLS session must carry a pointer to this as user data.
class QuicPeerKeyCheck {
public:
    virtual bool accept_peer_key(const EndpointId& key) = 0;

protected:
    ~QuicPeerKeyCheck() = default;
};

// Sets the TLS library up, once: not when the program loads, as most daemons never open a tunnel.
// Throws velk::Error.
void use_tls_library();

// The certificate and key that every connection of an endpoint shows.
class QuicTlsIdentity {
public:
    explicit QuicTlsIdentity(const TunnelSecretKey& key);
    ~QuicTlsIdentity();
    QuicTlsIdentity(const QuicTlsIdentity&) = delete;
    QuicTlsIdentity& operator=(const QuicTlsIdentity&) = delete;

    // A session for one connection: a server offers both protocols, the client one first; a
    // client offers exactly `alpn`. Throws velk::Error.
    gnutls_session_t make_session(bool server, std::string_view alpn, ngtcp2_crypto_conn_ref* ref) const;

private:
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

std::string negotiated_alpn(gnutls_session_t session);

}  // namespace velk::tunnel
