/*
 * Puts the node id the client named into replies to notes requests, leaving the per-message
 * details to the wire library's helpers.
 */
#include "daemon/rpc/notes_replies.hpp"

#include "daemon/rpc/message_codec.hpp"
#include "wire/request_rules.hpp"

namespace velk::rpc {

namespace sm = wire::server_message;

wire::ServerMessage notes_error_reply(const wire::ClientMessage& request, const std::optional<std::string>& node_id,
                                      std::string message) {
    return wire::client_message_error(request, node_id, std::move(message));
}

void stamp_notes_reply_node_id(wire::ServerMessage& reply, const std::optional<std::string>& node_id) {
    wire::set_server_message_node_id(reply, node_id);
}

wire::ServerMessage complete_notes_reply(wire::ServerMessage reply, const wire::ClientMessage& request,
                                         const std::optional<std::string>& node_id) {
    // Handled before stamping because the error path builds a new reply that already takes
    // node_id; it moves the text out of reply, which is not used again.
    if (auto* e = reply.get_if<sm::Error>()) return notes_error_reply(request, node_id, std::move(e->message));
    stamp_notes_reply_node_id(reply, node_id);
    return reply;
}

}  // namespace velk::rpc
