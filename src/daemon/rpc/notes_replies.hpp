#pragma once
// Notes requests name the node whose vault they address. The router takes that node field out,
// decides where the request runs, and completes every reply with the node the client named (or
// turns a plain Error into the notes error reply).
#include <optional>
#include <string>

#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

// The error reply of a notes request's own family, carrying `message` and `node_id`.
wire::ServerMessage notes_error_reply(const wire::ClientMessage& request, const std::optional<std::string>& node_id,
                                      std::string message);

// Sets the node field of a notes reply that has one to `node_id`; other replies are unchanged.
void stamp_notes_reply_node_id(wire::ServerMessage& reply, const std::optional<std::string>& node_id);

// An Error becomes the notes error reply; any other reply gets its node field stamped.
wire::ServerMessage complete_notes_reply(wire::ServerMessage reply, const wire::ClientMessage& request,
                                         const std::optional<std::string>& node_id);

}  // namespace velk::rpc
