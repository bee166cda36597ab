/*
 * Hands replies to the connection's send one after another and turns the failure text it returns
 * into a thrown Error.
 */
#include "daemon/rpc/dispatch_delivery.hpp"

#include "util/error.hpp"

namespace velk::rpc {

void deliver_reply(const ConnectionContext& ctx, const wire::ServerMessage& reply) {
    if (auto failure = ctx.send(reply)) throw Error(std::move(*failure));
}

void deliver_replies(const ConnectionContext& ctx, const Replies& replies) {
    for (const auto& reply : replies) deliver_reply(ctx, reply);
}

}  // namespace velk::rpc
