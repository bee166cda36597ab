#pragma once
// Starts the client connection on an upgraded stream: plain and TLS are built in separate files
// (ws_plain.cpp, ws_tls.cpp) so that each compiles only its own WebSocket instantiation. `early`
// is what the client sent after its upgrade request before it was answered (its first frames).
#include <memory>
#include <string>

#include "daemon/net/upgrade_stream.hpp"
#include "daemon/net/ws_endpoint.hpp"

namespace velk::net {

// One of `tasks`, the server's connections.
void spawn_ws_connection(TaskScope& tasks, PlainStream stream,
                         boost::beast::http::request<boost::beast::http::string_body> req,
                         boost::asio::ip::tcp::endpoint peer, ServeClient serve,
                         std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth, std::string early);
void spawn_ws_connection(TaskScope& tasks, TlsStream stream,
                         boost::beast::http::request<boost::beast::http::string_body> req,
                         boost::asio::ip::tcp::endpoint peer, ServeClient serve,
                         std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth, std::string early);

}  // namespace velk::net
