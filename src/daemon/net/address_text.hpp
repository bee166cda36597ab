#pragma once
// An address with its port as logs, replies and peers show it: "a.b.c.d:port", "[v6]:port".
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace velk::net {

inline std::string address_with_port(const boost::asio::ip::address& address, std::uint16_t port) {
    // to_string gives the RFC 5952 form (lower case, longest zero run compressed).
    auto text = address.to_string();
    if (address.is_v6()) text = "[" + text + "]";
    return text + ":" + std::to_string(port);
}

inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    return address_with_port(endpoint.address(), endpoint.port());
}

}  // namespace velk::net
