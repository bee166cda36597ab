#include "daemon/rpc/dispatch_delivery.hpp"

#include "daemon/core/daemon_context.hpp"
#include "util/error.hpp"
#include "daemon/sessions/session_channels.hpp"

namespace velk::rpc {

void deliver_reply(const ConnectionContext& ctx, const wire::ServerMessage& reply) {
    if (auto failure = ctx.send(reply)) throw Error(std::move(*failure));
}

void deliver_replies(const ConnectionContext& ctx, const Replies& replies) {
    for (const auto& reply : replies) deliver_reply(ctx, reply);
}

void deliver_session_replies(DaemonContext& state, const ConnectionContext& ctx, Replies replies) {
    for (auto& reply : replies) {
        if (auto* created = reply.get_if<wire::server_message::SessionCreated>()) {
            // No subscriber is no failure: the value is simply dropped.
            sessions::session_channels(state).session_created_tx.send(std::make_shared<const wire::SessionInfo>(std::move(created->session)));
            continue;
        }
        deliver_reply(ctx, reply);
    }
}

}  // namespace velk::rpc
