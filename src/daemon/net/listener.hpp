#pragma once
// The client port's listening socket: address parsing, the plain-mode bind retries and
// TCP keep-alive.
#include "util/awaitable.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace velk::net {

// "bind:port" as the configuration gives it.
std::string listen_addr(const std::string& bind, std::uint16_t port);

// An IPv4 literal or a bracketed IPv6 literal, a colon and a port; no name lookup.
// Throws velk::Error("invalid listen address") with the parse failure as cause.
boost::asio::ip::tcp::endpoint parse_listen_addr(const std::string& text);

struct BindRetry {
    int retries = 10;
    std::chrono::milliseconds pause = std::chrono::seconds(5);
};

// Binds and listens, retrying while the address is in use. Other failures throw the OS error
// unchanged; running out of retries throws "failed to bind A after N retries: E".
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_with_retries(boost::asio::ip::tcp::endpoint addr,
                                                                         std::string addr_text, BindRetry retry = {});

// One bind attempt (TLS mode); throws the OS error.
boost::asio::ip::tcp::acceptor bind_once(boost::asio::any_io_executor ex, const boost::asio::ip::tcp::endpoint& addr);

// Keep-alive on the listening socket: 30 s idle, 10 s between probes (warns on failure).
void enable_listener_keepalive(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace velk::net
