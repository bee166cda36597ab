#pragma once
// The text forms of the client protocol's envelopes as the endpoint uses them: one JSON text per
// message. Decoding failures carry the codec's own text (json::DecodeError::what()).
#include <string>
#include <string_view>
#include <vector>

#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::server {

wire::ClientMessage decode_client_message(std::string_view text);
wire::ServerMessage decode_server_message(std::string_view text);
// A JSON array of server messages (the reply of a forwarded request).
std::vector<wire::ServerMessage> decode_server_message_list(std::string_view text);
std::string encode_server_message(const wire::ServerMessage& message);

// A ServerMessage::Error.
wire::ServerMessage error_message(std::string text);

}  // namespace velk::server
