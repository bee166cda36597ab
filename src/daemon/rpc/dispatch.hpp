#pragma once
// The request dispatcher: serves one ClientMessage of a connection on this node, or routes it
// to the node it names, and sends the replies to that connection in order. Adoption-mode
// connections may only authenticate and set up a cluster.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/rpc/connection_context.hpp"
#include "wire/client_message.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::server {

// Throws velk::Error when a reply cannot be sent; the caller answers with Error carrying its
// outer message. Handler failures are replies and never make the call fail.
boost::asio::awaitable<void> handle_client_message(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                                                   wire::ClientMessage message);

// The variants the connection serves off the loop (their own tasks).
bool is_offloop_message(const wire::ClientMessage& message);

}  // namespace velk::server
