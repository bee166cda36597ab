#pragma once
// The tunnel's identity: the 32-byte secret key of `[tunnel]`, its public half (the endpoint id
// a client dials) and the synthetic IPv4 socket address derived from an endpoint id.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::tunnel {

using TunnelSecretKey = std::array<std::uint8_t, 32>;
using EndpointId = std::array<std::uint8_t, 32>;

std::string encode_tunnel_secret_key(const TunnelSecretKey& key);
// Throws velk::Error "tunnel secret key is not valid base64" or "tunnel secret key must be 32 bytes".
TunnelSecretKey decode_tunnel_secret_key(std::string_view text);

// The Ed25519 public key of the secret key.
EndpointId endpoint_id_of(const TunnelSecretKey& key);
std::string endpoint_id_text(const EndpointId& id);  // 64 lower-case hex characters
// Throws velk::Error "invalid tunnel endpoint id: ..." for anything but 64 hex characters.
EndpointId parse_endpoint_id(std::string_view text);

struct SyntheticAddress {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;
    std::string to_string() const;  // "a.b.c.d:port"
};
SyntheticAddress synth_peer_addr(const EndpointId& id);

}  // namespace velk::tunnel
