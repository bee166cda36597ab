#pragma once
// A client's request served in the room of its answer (answer_room.hpp): the room taken before
// the handler runs, the replies encoded as soon as they are made and held in that room, what they
// took noted for the next request of the kind. A request whose answer finds no room, or turns out
// too large to hold, is answered with its family's error instead.
#include <memory>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/queued_reply.hpp"
#include "util/awaitable.hpp"
#include "wire/client_message.hpp"

namespace velk::rpc {

struct DaemonState;

// The replies to `message`, encoded, each holding its part of the answer's room. Without a
// budget in `ctx` (a peer's request) the replies hold nothing.
boost::asio::awaitable<QueuedReplies> answer_request(std::shared_ptr<DaemonState> state, Lasting<ConnectionContext> ctx,
                                                     wire::ClientMessage message);

}  // namespace velk::rpc
