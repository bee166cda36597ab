#pragma once
// How the dispatcher hands a handler's replies to the requesting connection.
#include <vector>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/replies.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

// Sends one reply; throws velk::Error with the send's failure text.
void deliver_reply(const ConnectionContext& ctx, const wire::ServerMessage& reply);
// Sends the replies in order; at the first failed send the rest are dropped and the failure is
// thrown. An empty list sends nothing.
void deliver_replies(const ConnectionContext& ctx, const Replies& replies);

}  // namespace velk::rpc
