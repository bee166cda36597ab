#pragma once
// One connection that came in through the relay tunnel: a client is served by the client
// connection loop under its synthetic address, a peer goes through the cluster's hello.

#include <memory>

#include "daemon/net/pre_auth_budget.hpp"
#include "daemon/tunnel_link/tunnel_door.hpp"
#include "daemon/tunnel_link/tunnel_needs.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "util/awaitable.hpp"

namespace velk::tunnel_link {

// `door` guards the logins and hellos that come through it.
boost::asio::awaitable<void> handle_tunnel_connection(tunnel::IncomingTunnelConnection incoming, TunnelNeeds daemon,
                                                      std::shared_ptr<net::PreAuthBudget> budget,
                                                      std::shared_ptr<TunnelDoor> door);

}  // namespace velk::tunnel_link
