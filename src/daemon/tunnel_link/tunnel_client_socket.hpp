#pragma once
// A client that came through the relay tunnel, as the client connection loop sees it.
#include <memory>
#include <string>

#include "daemon/net/client_socket.hpp"
#include "daemon/net/pre_auth_budget.hpp"
#include "tunnel/tunnel_pump.hpp"

namespace velk::tunnel_link {

// Holds `ticket` until the client authenticates; the budget may close the connection before.
// `client_key` is the client's endpoint id, which it is known by (its synthetic address is a
// short hash of it); `gate` guards its login beside the client port's limiter.
std::shared_ptr<net::ClientSocket> make_tunnel_client_socket(std::shared_ptr<tunnel::TunnelMessageStream> stream,
                                                             std::unique_ptr<net::PreAuthBudget::Ticket> ticket,
                                                             std::string client_key,
                                                             std::shared_ptr<net::LoginGate> gate = nullptr);

}  // namespace velk::tunnel_link
