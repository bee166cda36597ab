#pragma once
// The request dispatcher: serves one ClientMessage of a connection and sends its replies
// itself through the connection's senders. The full dispatcher belongs to the dispatch
// subsystem; this one serves the system requests and refuses the rest clearly.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/server/connection_context.hpp"
#include "wire/client_message.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::server {

// Throws velk::Error; the caller answers with Error carrying its outer message.
boost::asio::awaitable<void> handle_client_message(std::shared_ptr<DaemonState> state, ConnectionContext& ctx,
                                                   wire::ClientMessage message);

// The variants the connection serves off the loop (their own tasks).
bool is_offloop_message(const wire::ClientMessage& message);

}  // namespace velk::server
