#pragma once
// The text forms of the client protocol's envelopes as the endpoint uses them: one JSON text per
// message. Decoding failures carry the codec's own text (json::DecodeError::what()).

#include <string>
#include <string_view>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::rpc {

wire::ClientMessage decode_client_message(std::string_view text);
// From a text read off a connection, which the decode takes apart rather than copy from.
wire::ClientMessage decode_client_message_in_place(std::string& text);
wire::ServerMessage decode_server_message(std::string_view text);
// A JSON array of server messages (the reply of a forwarded request).
std::vector<wire::ServerMessage> decode_server_message_list(std::string_view text);
std::string encode_server_message(const wire::ServerMessage& message);

// A ServerMessage::Error, which answers any request.
wire::server_message::Error error_message(std::string text);
// "<Variant> is not available on this daemon": the answer to a request no domain of this daemon
// serves.
wire::server_message::Error not_available(wire::ClientMessage::Kind kind);
inline wire::server_message::Error not_available(const wire::ClientMessage& message) {
    return not_available(message.kind());
}
// The same answer as a handler's replies.
boost::asio::awaitable<Replies> refuse(wire::ClientMessage message);
template <wire::ClientMessageKind K>
boost::asio::awaitable<wire::Answer<K>> refuse() {
    co_return not_available(K);
}

}  // namespace velk::rpc
