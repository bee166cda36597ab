#pragma once
// TLS 1.3 between the two ends of a tunnel connection. Each end shows its endpoint key as a
// self-signed Ed25519 certificate: the key is the identity, so no certificate authority is
// asked, and a dialler checks that the key it met is the endpoint id it dialled.
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/tunnel_key.hpp"

struct ssl_st;

namespace velk::tunnel {

inline constexpr std::string_view kTunnelClientAlpn = "velk/tunnel/1";
inline constexpr std::string_view kTunnelPeerAlpn = "velk/peer/1";

// A server context accepts both protocols, the client one first.
std::shared_ptr<boost::asio::ssl::context> make_tunnel_tls_context(const TunnelSecretKey& key, bool server);
// Client side: offer exactly `alpn`.
void offer_alpn(ssl_st* ssl, std::string_view alpn);
std::string negotiated_alpn(ssl_st* ssl);
// The other end's endpoint id: the Ed25519 key of its certificate.
std::optional<EndpointId> remote_endpoint_id(ssl_st* ssl);

}  // namespace velk::tunnel
