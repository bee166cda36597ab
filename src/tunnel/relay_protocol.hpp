#pragma once
// What endpoints and velk-relay say to each other, one UDP datagram at a time. Each datagram
// starts with its kind:
//   control  text; a listener: "LISTEN <id>", relay: "CHALLENGE <nonce>", listener:
//            "PROOF <nonce> <signature>", relay: "OK" or "ERR <reason>". Sent again every few
//            seconds, it keeps the registration alive.
//   dial     dialler to relay: the endpoint id dialled (32 bytes) and a QUIC packet for it;
//            relay to dialler: that endpoint's id and its packet back.
//   accept   relay to listener: the dialler's address (18 bytes) and its packet; listener to
//            relay: the same address and the reply.
//   error    relay to dialler: the endpoint id dialled and why it cannot be reached.
//   locate   dialler to relay: an endpoint id (32 bytes), padded with zeros to the answer's size;
//            relay to dialler: that id and the address the relay sees the listener at, so the
//            dialler can try it directly.
//   punch    relay to listener: the address of a dialler that asked where it is; the listener
//            sends that dialler one byte, opening its own NAT towards it.
// A listener proves it holds the secret key of the id it registers, so nobody can take over
// another endpoint's registration; the relay only forwards packets it cannot read, and answers a
// source that has proven nothing with no more bytes than it was sent (a forged source gains
// nothing by it): a locate shorter than its answer gets none.
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tunnel_key.hpp"

namespace velk::tunnel {

enum class RelayKind : std::uint8_t { control = 0, dial = 1, accept = 2, error = 3, locate = 4, punch = 5 };
inline constexpr std::size_t kRelayAddressSize = 18;
// A locate as a dialler sends it: as long as the answer it asks for.
inline constexpr std::size_t kLocateRequestSize = 1 + 32 + kRelayAddressSize;
inline constexpr std::size_t kMaxRelayDatagram = 64 * 1024;

struct RelayAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string text() const;  // host:port, an IPv6 host in brackets
};

// The host and port of a relay URL ("https://relay.example:8443"). Throws velk::Error
// "invalid tunnel relay URL" with the parse error as its cause.
RelayAddress parse_relay_url(std::string_view url);

// A UDP address as 16 bytes of IPv6 (IPv4 mapped) and a big-endian port, and back.
std::string encode_relay_address(const boost::asio::ip::udp::endpoint& address);
std::optional<boost::asio::ip::udp::endpoint> decode_relay_address(std::string_view bytes);
// The same address whatever family the socket reports it in.
std::string relay_address_key(const boost::asio::ip::udp::endpoint& address);

std::string relay_datagram(RelayKind kind, std::string_view head, std::string_view body = {});

// The signature (hex) of a relay's challenge under `key`, and its check against an endpoint id.
std::string sign_relay_challenge(const TunnelSecretKey& key, std::string_view nonce_hex);
bool relay_challenge_signed_by(const EndpointId& id, std::string_view nonce_hex, std::string_view signature_hex);

}  // namespace velk::tunnel
