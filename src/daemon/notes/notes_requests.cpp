/*
 * Answers a notes request on the node it is meant for: the target is resolved from the node id,
 * and the request is then refused, forwarded or handled here. Forwarded and local replies are both
 * completed with the original message and node id, while a refusal returns before that step.
 */
#include "daemon/core/daemon_state.hpp"
#include "daemon/notes/notes_handlers.hpp"
#include "daemon/notes/notes_routing.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/rpc/forwarding.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::server {

namespace asio = boost::asio;

asio::awaitable<Replies> handle_notes_request(std::shared_ptr<DaemonState> state, wire::ClientMessage message,
                                              std::optional<std::string> node_id) {
    auto target = resolve_notes_target(*state->cluster, node_id);
    if (target.kind == NotesTarget::Kind::refused)
        co_return Replies{notes_error_reply(message, node_id, std::move(target.refusal))};
    Replies replies;
    if (target.kind == NotesTarget::Kind::remote) {
        replies = co_await forward_notes_request(*state->cluster, target.node, message);
    } else {
        auto local = co_await notes::handle_notes_message(state, notes::notes_runtime(), message);
        // Without a local result the client still gets an answer, the not-available reply.
        replies = local ? std::move(*local) : Replies{not_available(message)};
    }
    for (auto& reply : replies) reply = complete_notes_reply(std::move(reply), message, node_id);
    co_return replies;
}

}  // namespace velk::server
