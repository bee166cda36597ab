#pragma once
// What endpoints and velk-relay say to each other before the bytes of a tunnel flow: one short
// text line per step over TCP.
//   listener: "LISTEN <id>"  relay: "CHALLENGE <nonce>"  listener: "PROOF <signature>"  relay: "OK"
//   relay (later, on that connection): "CONNECT <token>"  listener, on a new connection: "ACCEPT <token>"
//   dialler: "DIAL <id>"  relay: "OK" (then the listener's bytes) or "ERR <reason>"
// A listener proves it holds the secret key of the id it registers, so nobody can take over
// another endpoint's registration.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "tunnel/tunnel_key.hpp"

namespace velk::tunnel {

inline constexpr std::size_t kMaxRelayLine = 512;

struct RelayAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string text() const;  // host:port, an IPv6 host in brackets
};

// The host and port of a relay URL ("https://relay.example:8443"). Throws velk::Error
// "invalid tunnel relay URL" with the parse error as its cause.
RelayAddress parse_relay_url(std::string_view url);

// One line without its "\n"; throws on a read error, an early end or an over-long line.
boost::asio::awaitable<std::string> read_relay_line(boost::asio::ip::tcp::socket& socket);
boost::asio::awaitable<void> write_relay_line(boost::asio::ip::tcp::socket& socket, std::string line);

// The signature (hex) of a relay's challenge under `key`, and its check against an endpoint id.
std::string sign_relay_challenge(const TunnelSecretKey& key, std::string_view nonce_hex);
bool relay_challenge_signed_by(const EndpointId& id, std::string_view nonce_hex, std::string_view signature_hex);

}  // namespace velk::tunnel
